"""The main job's parts (``korvane_local.demo`` runs them in order): its inputs and their checks,
what it shows on the terminal, the session it writes through, what earlier writes left, and the
write itself."""

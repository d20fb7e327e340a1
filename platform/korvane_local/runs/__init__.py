"""Runs of generated code on a session (Stop, progress, which table versions a run made) and
failures named by their cause in one line."""

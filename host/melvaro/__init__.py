"""Stand-in for the melvaro host framework: just enough for transformation plug-ins to run."""

"""Processes and files: who runs, who holds a lock or a port, waiting, the warehouse lock, logs.

Above paths and settings, below everything that knows Spark; the standard library and psutil only.
"""

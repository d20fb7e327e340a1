"""Paths and settings: where the platform's files live and how users write durations and sizes.

The bottom layer: the standard library only, so that the main job checks its inputs before Spark.
"""

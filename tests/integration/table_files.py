"""A Delta table's data files on disk, and those its commits keep: a failed write leaves none of
its own beside the committed ones."""
import glob
import json
import os
from pathlib import Path


def data_files(folder):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(str(folder), "*.parquet")))


def committed_files(folder):
    """The data files that the table's commits add (and do not remove)."""
    live = set()
    for commit in sorted(glob.glob(os.path.join(str(folder), "_delta_log", "*.json"))):
        for row in Path(commit).read_text().splitlines():
            action = json.loads(row)
            if "add" in action:
                live.add(action["add"]["path"])
            if "remove" in action:
                live.discard(action["remove"]["path"])
    return sorted(live)

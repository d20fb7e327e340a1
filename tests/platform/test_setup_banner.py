"""The set-up line of scripts/demo.sh and scripts/notebook.sh names a download only while it is
still to come."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SPARK = "Spark, about 450 MB"


@pytest.mark.parametrize("script,installed,line", [
    ("demo.sh", (), "==> set-up for the main job (the first run downloads %s, and builds the "
                    "plug-in)" % SPARK),
    ("demo.sh", ("spark",), "==> set-up for the main job"),
    ("notebook.sh", (), "==> set-up for the notebook (this run downloads %s, and JupyterLab)"
                        % SPARK),
    ("notebook.sh", ("spark",), "==> set-up for the notebook (this run downloads JupyterLab)"),
    ("notebook.sh", ("spark", "jupyterlab"), "==> set-up for the notebook"),
], ids=["demo-first", "demo-again", "notebook-first", "notebook-no-jupyterlab", "notebook-again"])
def test_set_up_line_names_only_the_downloads_to_come(tmp_path, script, installed, line):
    # A copy of the tree whose set-up only fails with its own status.
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(str(ROOT / "scripts" / script), str(root / "scripts" / script))
    (root / "scripts" / "bootstrap.sh").write_text("exit 7\n")
    (root / "platform").symlink_to(ROOT / "platform")
    venv_bin = root / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    (venv_bin / "python").symlink_to(sys.executable)
    if "spark" in installed:
        (root / ".venv" / ".korvane-spark.sha256").write_text("0\n")
    if "jupyterlab" in installed:
        (venv_bin / "jupyter-lab").symlink_to("/bin/true")
    env = dict(os.environ, KORVANE_HOME=str(tmp_path / "home"))
    env.pop("KORVANE_SKIP_SETUP", None)
    done = subprocess.run(["bash", str(root / "scripts" / script)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 7, done.stdout + done.stderr
    assert done.stdout.splitlines()[0] == line

"""The platform's import contract (platform/.importlinter): each layer imports only those below it."""
import subprocess
import sys
from pathlib import Path

PLATFORM = Path(__file__).resolve().parents[2] / "platform"


def test_the_layers_hold():
    lint = Path(sys.executable).with_name("lint-imports")
    done = subprocess.run([str(lint), "--config", str(PLATFORM / ".importlinter"), "--no-cache"],
                          cwd=str(PLATFORM), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "BROKEN" not in done.stdout and "KEPT" in done.stdout, done.stdout


def test_the_files_the_package_names_in_a_checkout_are_there():
    # Moving a module moves what a path relative to it reaches: these come from set-up.
    from korvane_local.base import paths
    from korvane_local.spark import own_files

    assert paths.LOG_CONFIG.is_file()
    assert paths.CHECKOUT_OWN_FILES_JAR.is_file()
    assert own_files.jar() is not None
    assert any(Path(jar).name.startswith("delta-spark_") for jar in paths.delta_jars())

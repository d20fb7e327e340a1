"""The main job against a standalone Spark cluster (one master, one worker, both on 127.0.0.1)."""
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from integration.processes import run_demo, wait_until

pytestmark = [pytest.mark.spark, pytest.mark.slow]


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _log_has(path, text):
    return path.exists() and text in path.read_text(errors="replace")


@pytest.fixture
def cluster(tmp_path):
    """A master and a worker started with pyspark's own spark-class; yields (url, worker_dir)."""
    import pyspark

    spark_home = Path(pyspark.__file__).parent
    env = dict(os.environ, SPARK_HOME=str(spark_home), SPARK_LOCAL_IP="127.0.0.1",
               SPARK_LOG_DIR=str(tmp_path), PYSPARK_PYTHON=sys.executable)
    spark_class = [str(spark_home / "bin" / "spark-class")]
    port = _free_port()
    url = "spark://127.0.0.1:%d" % port
    worker_dir = tmp_path / "worker"
    master_log, worker_log = tmp_path / "master.log", tmp_path / "worker.log"
    started = []
    try:
        with open(master_log, "w") as log:
            started.append(subprocess.Popen(
                spark_class + ["org.apache.spark.deploy.master.Master", "--host", "127.0.0.1",
                               "--port", str(port), "--webui-port", str(_free_port())],
                env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_until(lambda: _log_has(master_log, "I have been elected leader"), "the master elected",
                   60, interval=0.5)
        with open(worker_log, "w") as log:
            started.append(subprocess.Popen(
                spark_class + ["org.apache.spark.deploy.worker.Worker", "--host", "127.0.0.1",
                               "--cores", "1", "--memory", "2g", "--webui-port", str(_free_port()),
                               "--work-dir", str(worker_dir), url],
                env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_until(lambda: _log_has(worker_log, "Successfully registered with master"),
                   "the worker registered", 60, interval=0.5)
        yield url, worker_dir
    finally:
        for process in reversed(started):
            process.terminate()
        for process in started:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_main_job_on_a_standalone_cluster(cluster, tmp_path):
    url, worker_dir = cluster
    shared = tmp_path / "shared-warehouse"
    done = run_demo("--master", url, "--warehouse", shared, "--database", "cluster_db",
                    "--create-database", "--table", "cities", "--overwrite", timeout=600)

    assert done.returncode == 0, done.stdout + done.stderr
    assert "(master %s," % url in done.stdout
    assert 'write.mode("overwrite").saveAsTable("cluster_db.cities")' in done.stdout
    assert "3 rows; format delta at file:%s" % (shared / "warehouse" / "cluster_db.db" / "cities") \
        in done.stdout
    # The tasks ran in an executor that the worker started, not in the driver.
    executor_logs = list(worker_dir.glob("app-*/*/stderr"))
    assert executor_logs, "the worker started no executor"
    assert any("Finished task" in p.read_text(errors="replace") for p in executor_logs)
    assert list((shared / "warehouse" / "cluster_db.db" / "cities" / "_delta_log").glob("*.json"))

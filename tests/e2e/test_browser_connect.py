"""The browser round trip once more, with the notebook's kernel on a Spark Connect session.

A local Connect server with the platform's settings holds Spark, Delta and the warehouse; the
page's kernel gets KORVANE_SPARK_REMOTE, so the notebook's unchanged `start_session()` returns a
Connect client and the kernel has no JVM. The round trip is the one of
test_browser_roundtrip.py, run on this module's page; the warehouse is read back with delta-rs
from the server's folder.
"""
from pathlib import Path

import pytest

import e2e.test_browser_roundtrip as roundtrip
from e2e.test_browser_roundtrip import form_page  # noqa: F401  (the page, on this module's kernel)

pytestmark = pytest.mark.browser


@pytest.fixture(scope="module")
def platform_home(tmp_path_factory):
    return tmp_path_factory.mktemp("korvane-connect-home")


@pytest.fixture(scope="module")
def connect_server(platform_home):
    from korvane_local.spark.connect_server import ConnectServer

    server = ConnectServer(home=platform_home)
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def front_end():
    return "voila"


@pytest.fixture(scope="module", autouse=True)
def connect_screenshots():
    # This run's screenshots go beside the embedded ones, not over them.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MELVARO_SCREENSHOTS", str(roundtrip.screenshot_dir() / "connect"))
        yield


@pytest.fixture(scope="module")
def kernel_env(tmp_path_factory, connect_server):
    # An embedded session in the kernel would make this folder; a Connect client never does.
    unused_home = tmp_path_factory.mktemp("voila-connect") / "embedded-home"
    return {"KORVANE_SPARK_REMOTE": connect_server.remote, "KORVANE_HOME": str(unused_home)}


def test_round_trip_on_a_connect_session(form_page, kernel_env, platform_home):  # noqa: F811
    roundtrip.test_write_then_refuse_existing_table_then_overwrite(form_page, platform_home)
    # The table is in the server's warehouse (read back there by delta-rs above), and the kernel
    # started no platform of its own.
    assert not Path(kernel_env["KORVANE_HOME"]).exists()

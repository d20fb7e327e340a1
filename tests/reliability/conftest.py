import importlib
import os
import pathlib
import sys
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from reliability import fakehost  # noqa: E402

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves without hypothesis
    settings = None

if settings is not None:
    _common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    # Quick enough for the regular suite; scripts/check-reliability.sh selects "thorough".
    settings.register_profile("default", max_examples=200, **_common)
    settings.register_profile("thorough", max_examples=3000, **_common)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

HERE = pathlib.Path(__file__).resolve().parent


def pytest_collection_modifyitems(config, items):
    for item in items:
        if HERE in pathlib.Path(str(item.fspath)).resolve().parents:
            item.add_marker(pytest.mark.reliability)


@pytest.fixture(scope="module")
def fake():
    """The module imported against the recording fake host (``.mod``, ``.calls``); private to
    the test module that uses it."""
    module, calls = fakehost.import_with_fake_host()
    return types.SimpleNamespace(mod=module, calls=calls)


@pytest.fixture(scope="module")
def real():
    return importlib.import_module(fakehost.MODULE)

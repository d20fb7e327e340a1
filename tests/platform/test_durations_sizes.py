"""Durations and sizes as users write them, and as the platform shows them."""
import pytest

from korvane_local.base import units
from korvane_local.spark import engine
@pytest.mark.parametrize("text,seconds", [
    ("1800", 1800), ("90s", 90), ("30m", 1800), ("2h", 7200), ("0", 0), (" 1.5h ", 5400),
    ("1.5 m", 90), (120, 120),
])
def test_parse_duration(text, seconds):
    assert units.parse_duration(text) == seconds


@pytest.mark.parametrize("text", ["", "m", "abc", "-5", "5d", "1e3", "30 min", None])
def test_a_duration_that_is_none_is_refused(text):
    with pytest.raises(ValueError, match="not a duration"):
        units.parse_duration(text)


@pytest.mark.parametrize("argument,environment,seconds", [
    (None, None, engine.DEFAULT_IDLE_S), (None, "", engine.DEFAULT_IDLE_S), (None, "2m", 120),
    ("10s", "2m", 10), ("0", None, 0),
])
def test_idle_timeout_from_argument_environment_or_default(monkeypatch, argument, environment,
                                                           seconds):
    if environment is None:
        monkeypatch.delenv(engine.IDLE_ENV, raising=False)
    else:
        monkeypatch.setenv(engine.IDLE_ENV, environment)
    assert engine.idle_timeout(argument) == seconds


@pytest.mark.parametrize("seconds,shown", [
    (0, "0s"), (59.9, "59s"), (60, "1 min"), (90, "1m30s"), (1800, "30 min"), (3600, "1h"),
    (3660, "61 min"), (3661, "1h01m"), (7200, "2h"), (86400 + 59, "24h00m"),
])
def test_age(seconds, shown):
    assert units.format_duration(seconds) == shown


@pytest.mark.parametrize("text,size", [
    ("4g", 4 << 30), ("4G", 4 << 30), ("4gb", 4 << 30), ("512m", 512 << 20), ("512MB", 512 << 20),
    ("4096", 4096), ("10b", 10), ("64k", 64 << 10), ("1t", 1 << 40), (" 2 g ", 2 << 30),
])
def test_parse_size(text, size):
    assert units.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "g", "1.5g", "-1g", "4x", "four", None])
def test_a_size_that_is_none_is_refused(text):
    with pytest.raises(ValueError, match="not a memory size"):
        units.parse_size(text)


@pytest.mark.parametrize("size,shown", [
    (0, "1 MiB"), (1, "1 MiB"), (512 << 20, "512 MiB"), (1 << 30, "1.0 GiB"),
    (1536 << 20, "1.5 GiB"), (units.parse_size("16g"), "16.0 GiB"),
])
def test_format_size(size, shown):
    assert units.format_size(size) == shown

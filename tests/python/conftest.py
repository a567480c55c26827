"""Shared fixtures: the real test data folder and small file helpers."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _testdata_dir():
    env = os.environ.get("KALVANE_TESTDATA")
    if env:
        return pathlib.Path(env)
    return ROOT.parent / "shared" / "testdata"


@pytest.fixture(scope="session")
def testdata():
    """The shared folder of real structures, trajectories and FoldComp files.

    Missing data fails under CI (so a wrong path never turns into skipped tests)
    and skips elsewhere.
    """
    path = _testdata_dir()
    if not path.is_dir():
        if os.environ.get("CI"):
            pytest.fail(f"test data folder not found: {path}")
        pytest.skip(f"test data folder not found: {path}")
    return path


@pytest.fixture
def write_file(tmp_path):
    """write_file(name, text_or_bytes) -> path (str) of a new file in tmp_path."""

    def _write(name, content):
        p = tmp_path / name
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content)
        return str(p)

    return _write


# Under AddressSanitizer (make test-asan sets KALVANE_SANITIZED) a failing
# operator new aborts the process instead of throwing std::bad_alloc, so tests
# that provoke an allocation failure on purpose run only in normal builds.
SANITIZED = bool(os.environ.get("KALVANE_SANITIZED"))


def pytest_configure(config):
    config.addinivalue_line("markers", "allocation_failure: provokes a failing allocation (not under ASan)")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="a failing allocation aborts under AddressSanitizer")
    for item in items:
        if item.get_closest_marker("allocation_failure"):
            item.add_marker(skip)

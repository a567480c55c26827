"""Shared fixtures: the real test data folder and small file helpers."""

import importlib.util
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
_CI = os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def _load_unpacker():
    spec = importlib.util.spec_from_file_location("kalvane_testdata_unpack", DATA / "unpack.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def testdata(tmp_path_factory):
    """The folder of real structures, trajectories and FoldComp files.

    By default the files committed under tests/data, unpacked once per session into
    a temporary folder of the same layout (the structures are committed gzipped).
    KALVANE_TESTDATA names another folder of that layout instead; a name that is not
    a folder is an error, never a reason to skip.
    """
    env = os.environ.get("KALVANE_TESTDATA")
    if env:
        path = pathlib.Path(env)
        if not path.is_dir():
            pytest.fail(f"KALVANE_TESTDATA={env} is not a folder")
        return path
    return _load_unpacker().unpack(tmp_path_factory.mktemp("testdata"))


# Under CI every skipped test fails the run: a skip there means a missing peer
# package or missing data, and either would silently shrink what is tested.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        _skipped.append(report.nodeid)


def pytest_collectreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _CI and _skipped and exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    if _CI and _skipped:
        terminalreporter.write_line(
            f"CI: {len(_skipped)} test(s) skipped; a skip fails the run under CI=true "
            f"(first: {_skipped[0]})", red=True)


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


# The charge-model trainer's own tests need torch, which belongs to the tools'
# environment (tools/requirements-tools.txt), not to the package's test environment.
HAVE_TORCH = importlib.util.find_spec("torch") is not None


def pytest_configure(config):
    config.addinivalue_line("markers", "allocation_failure: provokes a failing allocation (not under ASan)")
    config.addinivalue_line("markers", "trainer_torch: tests the charge trainer's torch code (tools environment)")


def pytest_collection_modifyitems(config, items):
    # Deselected rather than skipped: they are not missing anything, they belong to
    # another run (the normal build's, or the tools environment's), and a skip fails
    # a CI run.
    def drop(marker):
        dropped = [item for item in items if item.get_closest_marker(marker)]
        if dropped:
            config.hook.pytest_deselected(items=dropped)
            items[:] = [item for item in items if not item.get_closest_marker(marker)]

    if SANITIZED:
        drop("allocation_failure")
    if not HAVE_TORCH:
        drop("trainer_torch")

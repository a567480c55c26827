"""One version everywhere: pyproject.toml, kalvane.__version__, `kalvane --version`,
CITATION.cff and the changelog; the build-tree fallback when metadata is absent or foreign."""

import importlib.metadata
import pathlib
import re
import subprocess
import sys

import pytest

import kalvane

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pyproject_version():
    text = (ROOT / "pyproject.toml").read_text()
    found = re.findall(r'^version = "([^"]+)"$', text, re.M)
    assert len(found) == 1, "pyproject.toml must set the version exactly once"
    return found[0]


def test_version_is_the_package_metadata_version():
    assert kalvane.__version__ == pyproject_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", kalvane.__version__)


def test_command_line_reports_the_version():
    out = subprocess.run([sys.executable, "-m", "kalvane", "--version"], capture_output=True, text=True,
                         timeout=120, check=True)
    assert out.stdout.strip() == f"kalvane {pyproject_version()}"


def test_citation_and_changelog_name_the_version():
    version = pyproject_version()
    citation = (ROOT / "CITATION.cff").read_text()
    assert re.search(rf'^version: "{re.escape(version)}"$', citation, re.M)
    assert re.search(r"^license: Apache-2.0$", citation, re.M)
    changelog = (ROOT / "CHANGELOG.md").read_text()
    sections = re.findall(r"^## (\S+)", changelog, re.M)
    assert sections and sections[0] == version, "the newest changelog section is the current version"
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert re.search(r'^license = "Apache-2.0"$', pyproject, re.M)
    assert "Apache License" in (ROOT / "LICENSE").read_text()


class FakeDist:
    def __init__(self, version, folder):
        self.version = version
        self.folder = pathlib.Path(folder)

    def locate_file(self, name):
        return self.folder / name


@pytest.mark.parametrize("case", ["other_install", "no_metadata", "own_metadata"])
def test_version_source(monkeypatch, tmp_path, case):
    """Metadata counts only when it describes this very package folder: another kalvane
    installed in the environment must not lend a build tree its version."""
    here = pathlib.Path(kalvane.__file__).parent
    if case == "other_install":
        dist = FakeDist("9.9.9", tmp_path)
    elif case == "own_metadata":
        dist = FakeDist("7.7.7", here.parent)

    def distribution(name):
        assert name == "kalvane"
        if case == "no_metadata":
            raise importlib.metadata.PackageNotFoundError(name)
        return dist

    monkeypatch.setattr(importlib.metadata, "distribution", distribution)
    expected = "7.7.7" if case == "own_metadata" else pyproject_version()
    assert kalvane._package_version() == expected

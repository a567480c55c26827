"""Sphinx configuration of the kalvane documentation (make docs)."""

import os
import pathlib
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

# The version has one home, pyproject.toml; the pages show it in the footer.
_pyproject = (pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
release = re.search(r'^version = "([^"]+)"$', _pyproject, re.M).group(1)
version = release
licence = re.search(r'^license = "([^"]+)"$', _pyproject, re.M).group(1)

project = "kalvane"
author = "the kalvane developers"
copyright = "2026, the kalvane developers"
extensions = ["myst_parser", "kalvane_docs"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated/*.md"]
templates_path = ["_templates"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
html_theme = "alabaster"
html_title = f"kalvane {release}"
html_context = {"licence": licence}
html_sidebars = {"**": ["about.html", "navigation.html", "relations.html", "searchbox.html"]}
suppress_warnings = ["myst.xref_missing"]

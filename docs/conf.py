"""Sphinx configuration of the kalvane documentation (make docs)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

project = "kalvane"
author = "the kalvane developers"
release = "0.1.0"
extensions = ["myst_parser", "kalvane_docs"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated/*.md"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
html_theme = "alabaster"
html_title = "kalvane"
suppress_warnings = ["myst.xref_missing"]

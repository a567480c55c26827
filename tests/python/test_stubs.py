"""The shipped type stubs describe exactly what the extension registers."""

import os
import subprocess
import sys

import pytest

import kalvane


def test_stubs_match_the_runtime_module():
    pytest.importorskip("mypy")
    env = dict(os.environ)
    # Make the package that this test imported visible to the checker as well.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(kalvane.__file__)), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--ignore-disjoint-bases", "kalvane._kalvaner",
                           "kalvane._native"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr

"""Record a digest of parse_structure's output for the default options.

Run with the build to be frozen on PYTHONPATH:
    PYTHONPATH=build/dev/python python tools/record_default_outputs.py TESTDATA OUT.json
The test test_default_output_unchanged compares the current build against the file.
Each value is stored as (kind, dtype, shape, sha256 of its bytes), so any change of a
single coordinate, mask bit, name or key shows up.
"""
import hashlib
import json
import sys

import numpy as np

import kalvane as k

CASES = [  # (file, layout name, extra OutputSpec keyword arguments)
    (f, layout, {}) for f in ["1aki.pdb", "1aki.cif", "1igy.pdb", "1l2y.pdb", "1gya.cif", "3o5r.pdb", "5ugo.cif"]
    for layout in ["Atom37", "Atom14", "Full", "BackboneOnly"]
] + [("1l2y.pdb", "Atom37", {"models": [1, 2, 5]}), ("1gya.cif", "Atom37", {"models": [2, 3]})]


def case_key(f, layout, extra):
    return "|".join([f, layout] + [f"{a}={extra[a]}" for a in sorted(extra)])


def digest(value):
    if isinstance(value, np.ndarray):
        a = np.ascontiguousarray(value)
        return ["array", str(a.dtype), list(a.shape), hashlib.sha256(a.tobytes()).hexdigest()]
    if isinstance(value, (list, tuple)):
        text = json.dumps(value, default=lambda v: v.item() if hasattr(v, "item") else repr(v))
        return [type(value).__name__, "", [len(value)], hashlib.sha256(text.encode()).hexdigest()]
    return [type(value).__name__, "", [], hashlib.sha256(repr(value).encode()).hexdigest()]


def output_digest(path, layout, extra):
    spec = k.OutputSpec(coord_format=getattr(k.CoordFormat, layout), **extra)
    d = k.parse_structure(str(path), spec)
    return {key: digest(v) for key, v in sorted(d.items())}


def main(testdata, out):
    import pathlib
    root = pathlib.Path(testdata) / "structures"
    result = {case_key(f, lay, ex): output_digest(root / f, lay, ex) for f, lay, ex in CASES}
    pathlib.Path(out).write_text(json.dumps(result, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

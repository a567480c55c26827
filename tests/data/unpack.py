"""Lay the committed test data out as a plain folder.

The structure files are committed gzip-compressed; this writes a folder with the
same layout in which every ``NAME.gz`` is decompressed to ``NAME`` and every
other file is copied as it is. Standard library only, so both pytest (the
``testdata`` fixture) and the Makefile (for the C++ tests) can use it.

    python tests/data/unpack.py DEST
"""

import gzip
import os
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
SKIP = {"README.md", "unpack.py", "__pycache__"}


def data_files(src=HERE):
    """(relative source path, relative unpacked path) of every data file, sorted."""
    out = []
    for path in sorted(pathlib.Path(src).rglob("*")):
        rel = path.relative_to(src)
        if path.is_dir() or rel.parts[0] in SKIP:
            continue
        target = rel.with_suffix("") if rel.suffix == ".gz" else rel
        out.append((rel, target))
    return out


def unpack(dest, src=HERE):
    """Write the unpacked layout under dest (created if needed); returns dest.

    Files already present with a newer modification time than their source are
    kept, so repeated calls are cheap. Each file is written under a temporary
    name and renamed, so an interrupted run never leaves a truncated file.
    """
    dest = pathlib.Path(dest)
    for rel, target in data_files(src):
        source, out = pathlib.Path(src) / rel, dest / target
        if out.exists() and out.stat().st_mtime >= source.stat().st_mtime:
            continue
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_name(out.name + ".part")
        if rel.suffix == ".gz":
            with gzip.open(source, "rb") as fin, open(tmp, "wb") as fout:
                shutil.copyfileobj(fin, fout)
        else:
            shutil.copyfile(source, tmp)
        os.replace(tmp, out)
    return dest


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python tests/data/unpack.py DEST")
    print(unpack(sys.argv[1]))

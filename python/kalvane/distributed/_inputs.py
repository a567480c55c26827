"""Work items of a distributed job: structure files, directories of them and
FoldComp database entries, and how a worker reads one."""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _kalvaner

_STRUCTURE_SUFFIXES = (".pdb", ".ent", ".cif", ".mmcif")


@dataclass(frozen=True)
class _FileItem:
    id: str
    source: str

    def stamp(self) -> Optional[Tuple[int, int]]:
        """(size, modification time in ns) of the file, None when it is absent."""
        try:
            st = os.stat(self.source)
        except OSError:
            return None
        return (int(st.st_size), int(st.st_mtime_ns))


@dataclass(frozen=True)
class _FoldCompItem:
    id: str
    source: str
    db_path: str
    entry: int

    def stamp(self) -> Optional[Tuple[int, int]]:
        try:
            st = os.stat(self.db_path)
        except OSError:
            return None
        return (int(st.st_size), int(st.st_mtime_ns))


class FoldCompInputs(Sequence):
    """Entries of a FoldComp database, as inputs of ``featurize`` or ``tm_align_all``.

    Holds only the database path, the entry ids and their names; the entries are
    read by the workers, each from its byte range of the data file.
    """

    def __init__(self, db_path: str, entry_ids: np.ndarray, names: List[str]):
        self.db_path = os.path.abspath(os.fspath(db_path))
        self.entry_ids = np.asarray(entry_ids, dtype=np.uint32)
        self.names = list(names)

    def __len__(self) -> int:
        return len(self.entry_ids)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return FoldCompInputs(self.db_path, self.entry_ids[k], self.names[k])
        entry = int(self.entry_ids[k])
        name = self.names[k]
        return _FoldCompItem(name, f"{self.db_path}#{entry}", self.db_path, entry)

    def __repr__(self) -> str:
        return f"FoldCompInputs({self.db_path!r}, {len(self)} entries)"


def _read_table_file(path: str, min_fields: int) -> List[List[str]]:
    rows = []
    with open(path, "r", encoding="utf-8", errors="replace") as fh:
        for line in fh:
            fields = line.rstrip("\n").rstrip("\r").split("\t")
            if len(fields) >= min_fields:
                rows.append(fields)
    return rows


def foldcomp_inputs(db_path, ids=None) -> FoldCompInputs:
    """The entries of the FoldComp database at ``db_path`` (the data file; ``.index``
    beside it, ``.lookup`` optional), all of them or those named by ``ids``.

    ``ids`` may hold entry numbers (int) and entry names (str, looked up in
    ``.lookup``). An id or name that is not in the database raises ``KeyError``
    before any work starts. Entries keep the order of ``ids`` (index order when
    ``ids`` is None); each is identified by its name, or by its number when the
    database has no lookup.
    """
    db_path = os.path.abspath(os.fspath(db_path))
    index_path = db_path + ".index"
    if not os.path.exists(index_path):
        raise FileNotFoundError(f"FoldComp database index not found: {index_path}")
    index_ids = np.array([int(f[0]) for f in _read_table_file(index_path, 3)], dtype=np.uint64)
    if index_ids.size and index_ids.max() > 0xFFFFFFFF:
        raise ValueError(f"FoldComp index {index_path} has an id outside the 32-bit range")
    index_ids = index_ids.astype(np.uint32)
    lookup_path = db_path + ".lookup"
    by_name: Dict[str, int] = {}
    name_of: Dict[int, str] = {}
    if os.path.exists(lookup_path):
        for f in _read_table_file(lookup_path, 2):
            by_name[f[1]] = int(f[0])
            name_of[int(f[0])] = f[1]
    known = set(int(i) for i in index_ids)
    if ids is None:
        chosen = [int(i) for i in index_ids]
    else:
        if isinstance(ids, (str, bytes, int)):
            raise TypeError("ids must be a sequence of entry numbers or names")
        chosen = []
        missing = []
        for x in ids:
            if isinstance(x, str):
                if x in by_name and by_name[x] in known:
                    chosen.append(by_name[x])
                else:
                    missing.append(x)
            elif isinstance(x, (int, np.integer)) and not isinstance(x, bool):
                if int(x) in known:
                    chosen.append(int(x))
                else:
                    missing.append(int(x))
            else:
                raise TypeError(f"FoldComp ids must be int or str, not {type(x).__name__}")
        if missing:
            shown = ", ".join(repr(m) for m in missing[:10])
            more = f" and {len(missing) - 10} more" if len(missing) > 10 else ""
            raise KeyError(f"not in FoldComp database {db_path}: {shown}{more}")
    names = [name_of.get(e, str(e)) for e in chosen]
    return FoldCompInputs(db_path, np.array(chosen, dtype=np.uint32), names)


def _structure_id(path: str) -> str:
    name = os.path.basename(path)
    if name.lower().endswith(".gz"):
        name = name[:-3]
    stem, ext = os.path.splitext(name)
    return stem if ext.lower() in _STRUCTURE_SUFFIXES else name


def _is_structure_file(name: str) -> bool:
    low = name.lower()
    if low.endswith(".gz"):
        low = low[:-3]
    return low.endswith(_STRUCTURE_SUFFIXES)


def _resolve_inputs(inputs) -> Sequence:
    """A sequence of work items (_FileItem or _FoldCompItem) in a fixed order."""
    if isinstance(inputs, FoldCompInputs):
        return inputs
    if isinstance(inputs, (str, os.PathLike)):
        root = os.path.abspath(os.fspath(inputs))
        if os.path.isdir(root):
            found = []
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames.sort()
                for fn in sorted(filenames):
                    if _is_structure_file(fn):
                        found.append(os.path.join(dirpath, fn))
            found.sort()
            return [_FileItem(_structure_id(p), p) for p in found]
        if os.path.exists(root):
            return [_FileItem(_structure_id(root), root)]
        raise FileNotFoundError(f"input not found: {root}")
    items = []
    for p in inputs:
        if not isinstance(p, (str, os.PathLike)):
            raise TypeError(f"inputs must be paths, a directory or foldcomp_inputs(...), got {type(p).__name__}")
        p = os.path.abspath(os.fspath(p))
        items.append(_FileItem(_structure_id(p), p))
    return items


# ------------------------------------------------------------------ reading one input

def _parse_file(path: str, spec) -> dict:
    # parse_structure reads gzip-compressed files itself (by content; the format
    # is taken from the name without ".gz")
    return _kalvaner.parse_structure(path, spec)


_db_cache: "OrderedDict[str, Any]" = OrderedDict()
_db_lock = threading.Lock()


_last_db: Tuple[Optional[str], Any] = (None, None)  # the database the last entry came from


def _foldcomp_db(db_path: str):
    """One open database per worker process (the index is read once, not per entry)."""
    global _last_db
    last_path, last_db = _last_db  # entries of one database come in runs: no lock for those
    if last_path == db_path:
        return last_db
    with _db_lock:
        db = _db_cache.get(db_path)
        if db is None:
            db = _kalvaner.FoldCompDatabase(db_path)
            _db_cache[db_path] = db
            while len(_db_cache) > 4:
                _db_cache.popitem(last=False)
        else:
            _db_cache.move_to_end(db_path)
        _last_db = (db_path, db)
        return db


def _foldcomp_entry(item: _FoldCompItem) -> dict:
    system = _foldcomp_db(item.db_path).get(item.entry)
    out = {
        "coordinates": system.coordinates,
        "atom_mask": system.atom_mask,
        "atom_names": system.atom_names,
        "elements": system.elements,
    }
    bonds = system.bonds
    if bonds is not None:
        out["bonds"] = bonds
    return out


def read_one(item, spec) -> dict:
    """The result of one input: parse_structure of a file, the decoder's arrays
    of a FoldComp entry."""
    if isinstance(item, _FoldCompItem):
        return _foldcomp_entry(item)
    return _parse_file(item.source, spec)


def _error_text(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__

"""Corpus-scale work on a Dask cluster: featurisation and all-against-all comparison.

The four entry points split a large job into independent tasks (shards of
structures, tiles of pairs), run them on the workers of a ``dask.distributed``
client, and write every finished task's result as its own Parquet file in an
output directory. A task's file is written under a temporary name and renamed
once complete, so:

* a task that dies half-way (a killed worker, a cluster time limit) leaves no
  partial file behind; Dask runs it again elsewhere, and the rename makes the
  result appear exactly once;
* calling the same function again with the same arguments skips every task
  whose file is already there (resume).

Workers read their inputs themselves, from paths or from byte ranges of a
FoldComp database; the scheduler only carries paths, ids and small summaries.
The output directory must therefore be visible to every worker under the same
path (a shared file system on a cluster; any local directory on one machine).

``client=None`` runs the tasks one after another in the calling process.
Dask is an optional dependency: ``pip install kalvane[distributed]``.
"""

from __future__ import annotations

import base64
import glob
import hashlib
import json
import os
import pickle
import sys
import tempfile
import threading
import time
import uuid
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _kalvaner
from ._traces import structure_ca_trace

__all__ = [
    "featurize",
    "foldcomp_inputs",
    "read_features",
    "tm_align_all",
    "jaccard_all",
    "FeatureSet",
    "FoldCompInputs",
]

_EXTRA_MESSAGE = (
    "kalvane.distributed needs Dask's distributed scheduler, which is not installed; "
    "install the optional extra with: pip install 'kalvane[distributed]'"
)

FORMAT_VERSION = 1
_META_KEY = b"kalvane.distributed"
_STRUCTURE_SUFFIXES = (".pdb", ".ent", ".cif", ".mmcif")


def _require_dask():
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError as exc:
        raise ImportError(_EXTRA_MESSAGE) from exc


def _pa():
    import pyarrow as pa
    import pyarrow.parquet as pq

    return pa, pq


# --------------------------------------------------------------------------- inputs


@dataclass(frozen=True)
class _FileItem:
    id: str
    source: str


@dataclass(frozen=True)
class _FoldCompItem:
    id: str
    source: str
    db_path: str
    entry: int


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


def _foldcomp_db(db_path: str):
    """One open database per worker process (the index is read once, not per entry)."""
    with _db_lock:
        db = _db_cache.get(db_path)
        if db is None:
            db = _kalvaner.FoldCompDatabase(db_path)
            _db_cache[db_path] = db
            while len(_db_cache) > 4:
                _db_cache.popitem(last=False)
        else:
            _db_cache.move_to_end(db_path)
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


def _featurize_one(item, spec) -> dict:
    if isinstance(item, _FoldCompItem):
        return _foldcomp_entry(item)
    return _parse_file(item.source, spec)


def _error_text(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# --------------------------------------------------------------- value <-> columns
#
# Each key of a result dict becomes one column of the shard. Its kind, chosen per
# shard from the values it holds, decides the Arrow type:
#   nd:<dtype>   NumPy array: flat large_list of <dtype> plus a "<key>.shape" column
#   list:<t>     list of str / int / float / bool
#   <t>          scalar str / int / float / bool
#   none         every value is None
#   json         anything else, as tagged JSON that rebuilds arrays, tuples and dicts
# The "keys" column lists the keys each row had, so an absent key and a None value
# stay distinct.

_ND_DTYPES = {
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64",
}
_RESERVED = {"id", "source", "status", "keys"}
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _scalar_kind(v) -> Optional[str]:
    t = type(v)
    if t is bool:
        return "bool"
    if t is int:
        return "int" if _INT64_MIN <= v <= _INT64_MAX else None
    if t is float:
        return "float"
    if t is str:
        return "str"
    return None


_LIST_KINDS = {str: "list:str", float: "list:float", bool: "list:bool"}


def _kind(v) -> str:
    if v is None:
        return "none"
    if type(v) is np.ndarray:
        return f"nd:{v.dtype.name}" if v.dtype.name in _ND_DTYPES and v.dtype.byteorder in "=|<" else "json"
    if type(v) is list:
        if not v:
            return "list:"
        types = set(map(type, v))
        if len(types) == 1:
            (t,) = types
            if t is int:
                return "list:int" if _INT64_MIN <= min(v) and max(v) <= _INT64_MAX else "json"
            k = _LIST_KINDS.get(t)
            if k is not None:
                return k
        return "json"
    k = _scalar_kind(v)
    return k if k is not None else "json"


def _merge_kinds(kinds: Iterable[str]) -> str:
    kinds = set(kinds) - {"none"}
    if not kinds:
        return "none"
    if len(kinds) > 1 and all(k.startswith("list:") for k in kinds):
        kinds.discard("list:")
    if len(kinds) == 1:
        (k,) = kinds
        return "list:str" if k == "list:" else k
    return "json"


def _to_json(v):
    if v is None or type(v) in (bool, str):
        return v
    if type(v) is int:
        return v if _INT64_MIN <= v <= _INT64_MAX else {"__int__": str(v)}
    if type(v) is float:
        if np.isfinite(v):
            return v
        return {"__float__": repr(v)}
    if isinstance(v, np.ndarray):
        if v.dtype.hasobject:
            return {"__ndobj__": [_to_json(x) for x in v.ravel().tolist()], "shape": list(v.shape)}
        a = np.ascontiguousarray(v)
        return {"__nd__": a.dtype.str, "shape": list(a.shape), "data": base64.b64encode(a.tobytes()).decode("ascii")}
    if isinstance(v, np.generic):
        return {"__np__": v.dtype.str, "data": base64.b64encode(np.asarray(v).tobytes()).decode("ascii")}
    if type(v) is tuple:
        return {"__tuple__": [_to_json(x) for x in v]}
    if type(v) is list:
        return [_to_json(x) for x in v]
    if type(v) is dict:
        return {"__dict__": [[_to_json(k), _to_json(x)] for k, x in v.items()]}
    raise TypeError(f"cannot store a value of type {type(v).__name__}")


def _from_json(v):
    if isinstance(v, list):
        return [_from_json(x) for x in v]
    if not isinstance(v, dict):
        return v
    if "__int__" in v:
        return int(v["__int__"])
    if "__float__" in v:
        return float(v["__float__"])
    if "__nd__" in v:
        a = np.frombuffer(base64.b64decode(v["data"]), dtype=np.dtype(v["__nd__"]))
        return a.reshape(v["shape"]).copy()
    if "__ndobj__" in v:
        a = np.empty(len(v["__ndobj__"]), dtype=object)
        a[:] = [_from_json(x) for x in v["__ndobj__"]]
        return a.reshape(v["shape"])
    if "__np__" in v:
        return np.frombuffer(base64.b64decode(v["data"]), dtype=np.dtype(v["__np__"]))[0]
    if "__tuple__" in v:
        return tuple(_from_json(x) for x in v["__tuple__"])
    if "__dict__" in v:
        return {_from_json(k): _from_json(x) for k, x in v["__dict__"]}
    raise ValueError("unknown tagged value in a feature shard")


_ARROW_SCALAR = {"str": "string", "int": "int64", "float": "float64", "bool": "bool_"}


def _column_name(key: str) -> str:
    return f"feature.{key}" if key in _RESERVED or key.endswith(".shape") else key


def _rows_to_table(rows: List[Tuple[str, str, str, Optional[dict]]], meta: dict):
    """rows: (id, source, status, result or None) -> Arrow table with metadata."""
    pa, _ = _pa()
    keys: List[str] = []
    seen = set()
    for _, _, _, res in rows:
        if res:
            for k in res:
                if k not in seen:
                    seen.add(k)
                    keys.append(k)
    columns = {
        "id": pa.array([r[0] for r in rows], pa.string()),
        "source": pa.array([r[1] for r in rows], pa.string()),
        "status": pa.array([r[2] for r in rows], pa.string()),
        "keys": pa.array([list(r[3].keys()) if r[3] is not None else None for r in rows], pa.list_(pa.string())),
    }
    layout = {}
    for key in keys:
        if not isinstance(key, str):
            raise TypeError("result keys must be str")
        values = [r[3].get(key) if r[3] is not None else None for r in rows]
        kind = _merge_kinds(_kind(v) for v in values)
        col = _column_name(key)
        entry = {"kind": kind, "column": col}
        if kind.startswith("nd:"):
            dtype = np.dtype(kind[3:])
            flat = [np.ascontiguousarray(v, dtype=dtype).ravel() if v is not None else None for v in values]
            lengths = np.array([0 if f is None else f.size for f in flat], dtype=np.int64)
            offsets = np.zeros(len(flat) + 1, dtype=np.int64)
            np.cumsum(lengths, out=offsets[1:])
            data = np.concatenate([f for f in flat if f is not None]) if any(f is not None for f in flat) else np.empty(0, dtype)
            mask = np.array([f is None for f in flat])
            arr = pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(data), mask=pa.array(mask))
            columns[col] = arr
            entry["shape_column"] = col + ".shape"
            columns[col + ".shape"] = pa.array(
                [list(v.shape) if v is not None else None for v in values], pa.list_(pa.int64())
            )
        elif kind.startswith("list:"):
            t = getattr(pa, _ARROW_SCALAR[kind[5:]])()
            columns[col] = pa.array(values, pa.list_(t))
        elif kind in _ARROW_SCALAR:
            columns[col] = pa.array(values, getattr(pa, _ARROW_SCALAR[kind])())
        elif kind == "none":
            columns[col] = pa.nulls(len(values), pa.null())
        else:
            columns[col] = pa.array(
                [None if v is None else json.dumps(_to_json(v), separators=(",", ":")) for v in values],
                pa.string(),
            )
        layout[key] = entry
    meta = dict(meta, layout=layout, version=FORMAT_VERSION)
    table = pa.table(columns)
    return table.replace_schema_metadata({_META_KEY: json.dumps(meta).encode()})


def _table_meta(schema) -> dict:
    raw = (schema.metadata or {}).get(_META_KEY)
    if raw is None:
        raise ValueError("not a shard written by kalvane.distributed (metadata missing)")
    meta = json.loads(raw)
    if meta.get("version") != FORMAT_VERSION:
        raise ValueError(f"shard format version {meta.get('version')} is not supported (expected {FORMAT_VERSION})")
    return meta


class _ShardDecoder:
    """Row access to one shard table."""

    def __init__(self, table):
        self.meta = _table_meta(table.schema)
        self.layout = self.meta["layout"]
        self.ids = table.column("id").to_pylist()
        self.sources = table.column("source").to_pylist()
        self.status = table.column("status").to_pylist()
        self.row_keys = table.column("keys").to_pylist()
        self.cols = {}
        for key, entry in self.layout.items():
            kind = entry["kind"]
            col = table.column(entry["column"]).combine_chunks()
            if kind.startswith("nd:"):
                values = col.values.to_numpy(zero_copy_only=False)
                offsets = col.offsets.to_numpy()
                shapes = table.column(entry["shape_column"]).to_pylist()
                self.cols[key] = ("nd", np.dtype(kind[3:]), values, offsets, shapes)
            elif kind == "json":
                self.cols[key] = ("json", col.to_pylist())
            else:
                self.cols[key] = ("py", col.to_pylist())

    def __len__(self):
        return len(self.ids)

    def row(self, i: int) -> dict:
        out = {}
        for key in self.row_keys[i] or ():
            c = self.cols.get(key)
            if c is None:
                out[key] = None
                continue
            if c[0] == "nd":
                _, dtype, values, offsets, shapes = c
                shape = shapes[i]
                if shape is None:
                    out[key] = None
                else:
                    out[key] = np.array(values[offsets[i]:offsets[i + 1]], dtype=dtype).reshape(shape)
            elif c[0] == "json":
                v = c[1][i]
                out[key] = None if v is None else _from_json(json.loads(v))
            else:
                out[key] = c[1][i]
        return out


# ----------------------------------------------------------------- shard plumbing


def _write_atomic(table, path: str) -> None:
    """Write to a name unique to this attempt, then rename into place."""
    _, pq = _pa()
    tmp = f"{path}.{uuid.uuid4().hex}.tmp"
    try:
        pq.write_table(table, tmp, compression="zstd", compression_level=1)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _spec_state(spec) -> Optional[bytes]:
    if spec is None:
        return None
    try:
        return pickle.dumps(spec, protocol=4)
    except Exception as exc:
        raise TypeError(
            f"the OutputSpec cannot be sent to the workers: it does not pickle ({exc})"
        ) from exc


def _spec_fingerprint(spec) -> str:
    if spec is None:
        spec = _kalvaner.OutputSpec()  # None means the defaults: the same job
    try:
        state = pickle.dumps(spec, protocol=4)
    except Exception:
        return "unpicklable"
    # The pickled form holds the OutputSpec's full option state; a copy of it must
    # give the same bytes, else a fingerprint would not be stable.
    again = pickle.dumps(pickle.loads(state), protocol=4)
    if again != state:
        return "unstable:" + hashlib.sha256(state).hexdigest()
    return hashlib.sha256(state).hexdigest()


def _digest(strings: Iterable[str]) -> str:
    h = hashlib.sha256()
    for s in strings:
        h.update(s.encode("utf-8", "surrogatepass"))
        h.update(b"\0")
    return h.hexdigest()


def _featurize_shard(items: Sequence, spec, path: str, meta: dict):
    rows = []
    for item in items:
        try:
            res = _featurize_one(item, spec)
            if not isinstance(res, dict):
                raise TypeError(f"result is a {type(res).__name__}, not a dict")
            rows.append((item.id, item.source, "ok", res))
        except Exception as exc:  # one bad input never stops the shard
            rows.append((item.id, item.source, _error_text(exc), None))
    table = _rows_to_table(rows, meta)
    _write_atomic(table, path)
    return [(r[0], r[1], r[2]) for r in rows]


def _existing_shard_rows(path: str, expected_sources: List[str], spec_fp: str):
    """Rows (id, source, status) of a complete shard, or raise if it is of another job."""
    _, pq = _pa()
    schema = pq.read_schema(path)
    meta = _table_meta(schema)
    table = pq.read_table(path, columns=["id", "source", "status"])
    sources = table.column("source").to_pylist()
    if sources != expected_sources:
        raise ValueError(
            f"{path} holds a shard of a different input list; use an empty output directory "
            "or the same inputs and shard_size as the run that wrote it"
        )
    if meta.get("spec") != spec_fp:
        raise ValueError(f"{path} was written with different OutputSpec options; use an empty output directory")
    return list(zip(table.column("id").to_pylist(), sources, table.column("status").to_pylist()))


class _Runner:
    """Runs (function, args) tasks on a Dask client or in this process, with progress."""

    def __init__(self, client, progress: bool, desc: str):
        self.client = client
        self.progress = progress
        self.desc = desc

    def run(self, fn: Callable, argsets: Iterable[tuple], total: int,
            on_result: Callable[[int, Any], None]) -> None:
        """Runs fn(*args) for every args (a list or a lazy iterable of ``total``
        items) and calls on_result(k, result) as each completes."""
        if total <= 0:
            return
        bar = self._bar(total)
        try:
            if self.client is None:
                for k, args in enumerate(argsets):
                    on_result(k, fn(*args))
                    if bar is not None:
                        bar.update(1)
                return
            self._run_on_client(fn, argsets, on_result, bar)
        finally:
            if bar is not None:
                bar.close()

    def _run_on_client(self, fn, argsets, on_result, bar) -> None:
        from distributed import as_completed

        # A bounded number of tasks in flight: an all-against-all job can have
        # millions of tiles, more than a scheduler should hold at once.
        threads = sum(self.client.nthreads().values()) if hasattr(self.client, "nthreads") else 1
        limit = max(1000, 8 * threads)
        run_id = uuid.uuid4().hex[:12]
        pending = enumerate(argsets)
        futures: Dict[Any, int] = {}
        queue = as_completed()

        def submit_next() -> bool:
            nxt = next(pending, None)
            if nxt is None:
                return False
            k, args = nxt
            fut = self.client.submit(fn, *args, key=f"kalvane-{self.desc}-{run_id}-{k}", pure=False)
            futures[fut] = k
            queue.add(fut)
            return True

        try:
            for _ in range(limit):
                if not submit_next():
                    break
            for fut in queue:
                k = futures.pop(fut)
                result = fut.result()
                fut.release()
                on_result(k, result)
                if bar is not None:
                    bar.update(1)
                submit_next()
        finally:
            if futures:
                self.client.cancel(list(futures))

    def _bar(self, total: int):
        if not self.progress:
            return None
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return _TextBar(total, self.desc)
        return tqdm(total=total, desc=self.desc, unit="task")


class _TextBar:
    def __init__(self, total, desc):
        self.total, self.done, self.desc = total, 0, desc

    def update(self, n):
        self.done += n
        print(f"\r{self.desc}: {self.done}/{self.total} tasks", end="", file=sys.stderr, flush=True)

    def close(self):
        print(file=sys.stderr)


def _clean_temporaries(output_dir: str, pattern: str) -> None:
    for tmp in glob.glob(os.path.join(output_dir, pattern + ".*.tmp")):
        try:
            os.unlink(tmp)
        except OSError:
            pass


# ------------------------------------------------------------------------ featurize


def featurize(inputs, output_dir, spec=None, *, client=None, shard_size=256, progress=False) -> dict:
    """Run every input through ``parse_structure`` on the workers and store the results.

    inputs: a list of structure paths (PDB/mmCIF, ``.gz`` too), a directory
        (searched recursively for such files, in sorted order) or
        ``foldcomp_inputs(db_path, ids)`` (entries decoded by the FoldComp
        decoder: coordinates, atom_mask, atom_names, elements, bonds).
    output_dir: gets ``part-NNNNN.parquet`` shards of ``shard_size`` inputs (one
        row per input: id, source, status, and one column per result key with
        the shape of arrays beside it) and ``_manifest.parquet`` (id, source,
        shard, status: "ok" or the error text of a failed input).
    spec: the ``OutputSpec`` applied to structure files (None: defaults).
    client: a ``distributed.Client``; None runs the shards in this process.

    Calling it again with the same inputs, spec and shard_size skips the shards
    that are complete. Returns a summary dict: inputs, ok, failed, seconds,
    shards, shards_skipped, output_dir.
    """
    _require_dask()
    t0 = time.perf_counter()
    if not isinstance(shard_size, int) or isinstance(shard_size, bool) or shard_size < 1:
        raise ValueError(f"shard_size must be a positive int, got {shard_size!r}")
    if spec is not None and not isinstance(spec, _kalvaner.OutputSpec):
        raise TypeError(f"spec must be an OutputSpec or None, not {type(spec).__name__}")
    items = _resolve_inputs(inputs)
    if isinstance(items, FoldCompInputs) and spec is not None:
        raise ValueError("spec applies to structure files; FoldComp entries are stored as decoded")
    if client is not None:
        _spec_state(spec)  # fail here, not on every worker, if the OutputSpec cannot travel
    spec_fp = _spec_fingerprint(spec)
    output_dir = os.path.abspath(os.fspath(output_dir))
    os.makedirs(output_dir, exist_ok=True)

    n = len(items)
    shards = [(k, items[s:s + shard_size]) for k, s in enumerate(range(0, n, shard_size))]
    results: Dict[int, list] = {}
    todo = []
    existing = set(os.listdir(output_dir))
    for k, chunk in shards:
        path = os.path.join(output_dir, f"part-{k:05d}.parquet")
        expected = [it.source for it in chunk]
        if os.path.basename(path) in existing:
            results[k] = _existing_shard_rows(path, expected, spec_fp)
            continue
        meta = {"job": "featurize", "spec": spec_fp, "shard": k, "inputs_digest": _digest(expected)}
        chunk_items = list(chunk)
        todo.append((chunk_items, spec, path, meta))

    def done(idx, rows):
        results[todo[idx][3]["shard"]] = rows

    _Runner(client, progress, "featurize").run(_featurize_shard, todo, len(todo), done)
    _clean_temporaries(output_dir, "part-*.parquet")

    manifest_rows = []
    for k, _ in shards:
        for id_, source, status in results[k]:
            manifest_rows.append((id_, source, f"part-{k:05d}.parquet", status))
    pa, _ = _pa()
    manifest = pa.table({
        "id": pa.array([r[0] for r in manifest_rows], pa.string()),
        "source": pa.array([r[1] for r in manifest_rows], pa.string()),
        "shard": pa.array([r[2] for r in manifest_rows], pa.string()),
        "status": pa.array([r[3] for r in manifest_rows], pa.string()),
    })
    _write_atomic(manifest, os.path.join(output_dir, "_manifest.parquet"))
    n_ok = sum(1 for r in manifest_rows if r[3] == "ok")
    return {
        "inputs": n,
        "ok": n_ok,
        "failed": n - n_ok,
        "seconds": time.perf_counter() - t0,
        "shards": len(shards),
        "shards_skipped": len(shards) - len(todo),
        "output_dir": output_dir,
    }


# -------------------------------------------------------------------- read_features


class FeatureSet:
    """The results of ``featurize`` in an output directory.

    Iterating yields ``(id, dict)`` for every input that succeeded, shard by
    shard; ``len`` and indexing give map-style access (shards are decoded
    lazily, a few kept in memory), which is what a PyTorch ``Dataset`` needs.
    ``iter_shards(indices)`` lets each data-loader worker read its own shards.
    """

    def __init__(self, output_dir, cache_shards: int = 2):
        _, pq = _pa()
        self.output_dir = os.path.abspath(os.fspath(output_dir))
        if not os.path.isdir(self.output_dir):
            raise FileNotFoundError(f"feature directory not found: {self.output_dir}")
        self.shard_paths = sorted(glob.glob(os.path.join(self.output_dir, "part-*.parquet")))
        self._ok_rows: List[np.ndarray] = []
        for p in self.shard_paths:
            status = pq.read_table(p, columns=["status"]).column("status").to_pylist()
            self._ok_rows.append(np.array([i for i, s in enumerate(status) if s == "ok"], dtype=np.int64))
        counts = np.array([len(r) for r in self._ok_rows], dtype=np.int64)
        self._starts = np.concatenate([[0], np.cumsum(counts)])
        self._cache: "OrderedDict[int, _ShardDecoder]" = OrderedDict()
        self._cache_size = max(1, int(cache_shards))
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return int(self._starts[-1])

    def _decoder(self, s: int) -> _ShardDecoder:
        with self._lock:
            dec = self._cache.get(s)
            if dec is not None:
                self._cache.move_to_end(s)
                return dec
        _, pq = _pa()
        dec = _ShardDecoder(pq.read_table(self.shard_paths[s]))
        with self._lock:
            self._cache[s] = dec
            while len(self._cache) > self._cache_size:
                self._cache.popitem(last=False)
        return dec

    def __getitem__(self, index: int) -> Tuple[str, dict]:
        n = len(self)
        if not isinstance(index, (int, np.integer)):
            raise TypeError("FeatureSet indices must be integers")
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"index {index} out of range for {n} structures")
        s = int(np.searchsorted(self._starts, index, side="right") - 1)
        row = int(self._ok_rows[s][index - self._starts[s]])
        dec = self._decoder(s)
        return dec.ids[row], dec.row(row)

    @property
    def num_shards(self) -> int:
        return len(self.shard_paths)

    def iter_shards(self, shard_indices: Optional[Iterable[int]] = None) -> Iterator[Tuple[str, dict]]:
        _, pq = _pa()
        indices = range(len(self.shard_paths)) if shard_indices is None else shard_indices
        for s in indices:
            dec = _ShardDecoder(pq.read_table(self.shard_paths[s]))
            for i in range(len(dec)):
                if dec.status[i] == "ok":
                    yield dec.ids[i], dec.row(i)

    def __iter__(self) -> Iterator[Tuple[str, dict]]:
        return self.iter_shards()

    def failures(self) -> List[Tuple[str, str, str]]:
        """(id, source, error text) of every input that failed."""
        _, pq = _pa()
        out = []
        for p in self.shard_paths:
            t = pq.read_table(p, columns=["id", "source", "status"])
            for id_, src, st in zip(*(t.column(c).to_pylist() for c in ("id", "source", "status"))):
                if st != "ok":
                    out.append((id_, src, st))
        return out


def read_features(output_dir) -> FeatureSet:
    """The ``(id, dict)`` pairs that ``featurize`` stored in ``output_dir``.

    Arrays come back with the dtype and shape ``parse_structure`` gave them,
    lists and scalars as they were. Inputs that failed are not yielded; see
    ``FeatureSet.failures()`` or the manifest.
    """
    return FeatureSet(output_dir)


# ---------------------------------------------------------------------- tm_align_all

_ca_cache: "OrderedDict[tuple, list]" = OrderedDict()
_ca_lock = threading.Lock()


def _ca_trace(item) -> np.ndarray:
    if isinstance(item, _FoldCompItem):
        system = _foldcomp_db(item.db_path).get(item.entry)
        names = system.atom_names
        coords = np.asarray(system.coordinates, dtype=np.float32).reshape(-1, 3)
        mask = np.asarray(system.atom_mask).reshape(-1)
        sel = [i for i, n in enumerate(names) if n == "CA" and mask[i] > 0]
        ca = coords[sel]
    else:
        ca = structure_ca_trace(item.source)[0]  # the trace `kalvane tmalign` aligns
    if len(ca) < 3:
        raise ValueError(f"{len(ca)} CA atoms; TM-align needs at least 3")
    return np.ascontiguousarray(ca, dtype=np.float32)


def _ca_block(key: tuple, items: Sequence) -> list:
    """CA traces of a block of inputs, read once per worker process and kept for
    the next tiles of the same block. Entries are arrays or error texts."""
    with _ca_lock:
        hit = _ca_cache.get(key)
        if hit is not None:
            _ca_cache.move_to_end(key)
            return hit
    out = []
    for it in items:
        try:
            out.append(_ca_trace(it))
        except Exception as exc:
            out.append(_error_text(exc))
    with _ca_lock:
        _ca_cache[key] = out
        while len(_ca_cache) > 8:
            _ca_cache.popitem(last=False)
    return out


def _tm_tile(job: str, a_key, a_items, a_start, b_key, b_items, b_start, same: bool, min_tm: float, path: str, meta):
    pa, _ = _pa()
    A = _ca_block((job,) + a_key, a_items)
    B = A if a_key == b_key else _ca_block((job,) + b_key, b_items)
    cols = {k: [] for k in ("i", "j", "id_i", "id_j", "tm_score_norm1", "tm_score_norm2", "n_aligned")}
    pairs = 0
    for ia, ca in enumerate(A):
        if not isinstance(ca, np.ndarray):
            continue
        i = a_start + ia
        for jb, cb in enumerate(B):
            j = b_start + jb
            if same and j <= i:
                continue
            if not isinstance(cb, np.ndarray):
                continue
            r = _kalvaner.tm_align(ca, cb)
            pairs += 1
            if max(r["tm_score_norm1"], r["tm_score_norm2"]) < min_tm:
                continue
            cols["i"].append(i)
            cols["j"].append(j)
            cols["id_i"].append(a_items[ia].id)
            cols["id_j"].append(b_items[jb].id)
            cols["tm_score_norm1"].append(r["tm_score_norm1"])
            cols["tm_score_norm2"].append(r["tm_score_norm2"])
            cols["n_aligned"].append(r["n_aligned"])
    table = pa.table({
        "i": pa.array(cols["i"], pa.int64()),
        "j": pa.array(cols["j"], pa.int64()),
        "id_i": pa.array(cols["id_i"], pa.string()),
        "id_j": pa.array(cols["id_j"], pa.string()),
        "tm_score_norm1": pa.array(cols["tm_score_norm1"], pa.float32()),
        "tm_score_norm2": pa.array(cols["tm_score_norm2"], pa.float32()),
        "n_aligned": pa.array(cols["n_aligned"], pa.int32()),
    })
    errors_a = [(a_start + k, a_items[k].id, a_items[k].source, e) for k, e in enumerate(A) if isinstance(e, str)]
    errors_b = [(b_start + k, b_items[k].id, b_items[k].source, e) for k, e in enumerate(B) if isinstance(e, str)]
    # the blocks' unreadable inputs travel with the tile, for a resumed run
    meta = dict(meta, version=FORMAT_VERSION, failed_a=errors_a, failed_b=errors_b)
    table = table.replace_schema_metadata({_META_KEY: json.dumps(meta).encode()})
    _write_atomic(table, path)
    return pairs, len(cols["i"]), errors_a, errors_b


def _claim_output(output: str, job: dict) -> set:
    """Record which job the directory holds (refusing one of another job) and
    return the names already in it."""
    path = os.path.join(output, "_job.json")
    if os.path.exists(path):
        with open(path, "r", encoding="utf-8") as fh:
            got = json.load(fh)
        for k in ("job", "digest", "params"):
            if got.get(k) != job.get(k):
                raise ValueError(
                    f"{output} holds results of a different job ({k} differs); use an empty output "
                    "directory or the same arguments as the run that wrote it"
                )
    else:
        tmp = f"{path}.{uuid.uuid4().hex}.tmp"
        with open(tmp, "w", encoding="utf-8") as fh:
            json.dump(job, fh)
        os.replace(tmp, path)
    return set(os.listdir(output))


def _tile_name(ai: int, bi: int) -> str:
    return f"tile-{ai:05d}-{bi:05d}.parquet"


def tm_align_all(inputs, output, *, client=None, others=None, block=64, min_tm=0.0, progress=False) -> dict:
    """TM-align every pair of ``inputs`` (i < j), or every pair of ``inputs`` x ``others``.

    Inputs are structure paths, a directory or ``foldcomp_inputs(...)``; the CA
    trace of each (first model; residues with a CA atom) is read once per worker
    for a block of ``block`` inputs, and each tile of block x block pairs is
    scored with ``tm_align``. ``output`` is a directory of Parquet tiles
    ``tile-AAAAA-BBBBB.parquet`` with columns i, j, id_i, id_j, tm_score_norm1,
    tm_score_norm2, n_aligned (i indexes ``inputs``, j indexes ``others`` or
    ``inputs``); only pairs with max(tm_score_norm1, tm_score_norm2) >= min_tm
    are kept. Inputs whose structure cannot be read appear in ``_failures.parquet``
    and in no pair. Complete tiles are skipped on a re-run. Returns a summary dict.
    """
    _require_dask()
    t0 = time.perf_counter()
    if not isinstance(block, int) or isinstance(block, bool) or block < 1:
        raise ValueError(f"block must be a positive int, got {block!r}")
    min_tm = float(min_tm)
    a_items = _resolve_inputs(inputs)
    same = others is None
    b_items = a_items if same else _resolve_inputs(others)
    output = os.path.abspath(os.fspath(output))
    os.makedirs(output, exist_ok=True)
    a_blocks = [(s, a_items[s:s + block]) for s in range(0, len(a_items), block)]
    b_blocks = a_blocks if same else [(s, b_items[s:s + block]) for s in range(0, len(b_items), block)]
    digest = _digest([it.source for it in a_items] + ["\1"] + ([] if same else [it.source for it in b_items]))
    params = {"block": block, "min_tm": min_tm, "same": same}
    job = f"tm-{digest[:16]}"

    base_meta = {"job": "tm_align_all", "digest": digest, "params": params}
    existing = _claim_output(output, base_meta)
    plan = [(ai, bi) for ai in range(len(a_blocks)) for bi in range(len(b_blocks)) if not (same and bi < ai)]
    todo = [(ai, bi) for ai, bi in plan if _tile_name(ai, bi) not in existing]
    skipped = len(plan) - len(todo)

    def tiles():
        for ai, bi in todo:
            (a_start, a_chunk), (b_start, b_chunk) = a_blocks[ai], b_blocks[bi]
            yield (job, ("a", ai), list(a_chunk), a_start, ("a" if same else "b", bi), list(b_chunk),
                   b_start, same, min_tm, os.path.join(output, _tile_name(ai, bi)), dict(base_meta, tile=[ai, bi]))

    totals = {"pairs": 0, "kept": 0}
    failed_a: Dict[int, tuple] = {}
    failed_b: Dict[int, tuple] = {}

    seen_a, seen_b = set(), set()

    def record(ea, eb, ai, bi):
        seen_a.add(ai)
        (seen_a if same else seen_b).add(bi)
        for e in ea:
            failed_a[e[0]] = tuple(e)
        for e in eb:
            (failed_a if same else failed_b)[e[0]] = tuple(e)

    def done(k, res):
        pairs, kept, ea, eb = res
        totals["pairs"] += pairs
        totals["kept"] += kept
        record(ea, eb, *todo[k])

    _Runner(client, progress, "tm_align_all").run(_tm_tile, tiles(), len(todo), done)
    _clean_temporaries(output, "tile-*.parquet")

    # Blocks that no tile of this run read: their failures are in the metadata of
    # a tile of an earlier run (one tile per block is enough).
    pa, pq = _pa()
    for ai in range(len(a_blocks)):
        if ai not in seen_a:
            tile = (ai, ai) if same else (ai, 0)
            got = _table_meta(pq.read_schema(os.path.join(output, _tile_name(*tile))))
            record(got.get("failed_a", []), got.get("failed_b", []), *tile)
    for bi in range(len(b_blocks)):
        if not same and bi not in seen_b:
            got = _table_meta(pq.read_schema(os.path.join(output, _tile_name(0, bi))))
            record(got.get("failed_a", []), got.get("failed_b", []), 0, bi)

    rows = [("inputs",) + e for e in sorted(failed_a.values())] + [("others",) + e for e in sorted(failed_b.values())]
    _write_atomic(pa.table({
        "set": pa.array([r[0] for r in rows], pa.string()),
        "index": pa.array([r[1] for r in rows], pa.int64()),
        "id": pa.array([r[2] for r in rows], pa.string()),
        "source": pa.array([r[3] for r in rows], pa.string()),
        "error": pa.array([r[4] for r in rows], pa.string()),
    }), os.path.join(output, "_failures.parquet"))
    n_failed = len(rows)
    return {
        "inputs": len(a_items) + (0 if same else len(b_items)),
        "failed": n_failed,
        "ok": len(a_items) + (0 if same else len(b_items)) - n_failed,
        "pairs_scored": totals["pairs"],
        "pairs_kept": totals["kept"],
        "tiles": len(plan),
        "tiles_skipped": skipped,
        "seconds": time.perf_counter() - t0,
        "output": output,
    }


# ------------------------------------------------------------------------ jaccard_all


def _sketch_rows(parquet_path: str, rows: np.ndarray):
    """The accession and hashes_list columns of the given rows of the sketch file,
    in the given order; only the row groups holding them are read."""
    pa, pq = _pa()
    f = pq.ParquetFile(parquet_path)
    md = f.metadata
    starts = np.zeros(md.num_row_groups + 1, dtype=np.int64)
    for g in range(md.num_row_groups):
        starts[g + 1] = starts[g] + md.row_group(g).num_rows
    rows = np.asarray(rows, dtype=np.int64)
    group_of = np.searchsorted(starts, rows, side="right") - 1
    groups = np.unique(group_of)
    tables = [f.read_row_group(int(g), columns=["accession", "hashes_list"]) for g in groups]
    base = np.zeros(len(groups) + 1, dtype=np.int64)
    base[1:] = np.cumsum([len(t) for t in tables])
    where = np.searchsorted(groups, group_of)
    take = base[where] + (rows - starts[group_of])
    return pa.concat_tables(tables).take(pa.array(take, pa.int64()))


_sketch_cache: "OrderedDict[tuple, Any]" = OrderedDict()


def _sketch_block(key: tuple, parquet_path: str, rows: np.ndarray):
    with _ca_lock:
        hit = _sketch_cache.get(key)
        if hit is not None:
            _sketch_cache.move_to_end(key)
            return hit
    t = _sketch_rows(parquet_path, rows)
    with _ca_lock:
        _sketch_cache[key] = t
        while len(_sketch_cache) > 8:
            _sketch_cache.popitem(last=False)
    return t


def _jaccard_tile(job, parquet_path, a_key, a_rows, a_start, b_key, b_rows, b_start, metric, max_distance, path, meta):
    pa, pq = _pa()
    ta = _sketch_block((job,) + a_key, parquet_path, a_rows)
    same = a_key == b_key
    table = ta if same else pa.concat_tables([ta, _sketch_block((job,) + b_key, parquet_path, b_rows)])
    na = len(a_rows)
    with tempfile.TemporaryDirectory(prefix="kalvane-jac-") as d:
        tile_file = os.path.join(d, "tile.parquet")
        pq.write_table(table, tile_file, compression="none")
        res = _kalvaner.jaccard_distance_matrix(tile_file, None, metric)
    m = res["matrix"]

    def kept(sub, drop_lower, drop_diagonal):
        d = sub if metric == "jaccard" else 1.0 - sub.astype(np.float64)
        ok = d <= max_distance
        if drop_lower:
            ok &= np.triu(np.ones(sub.shape, dtype=bool), 1)
        elif drop_diagonal:
            np.fill_diagonal(ok, False)
        ii, jj = np.nonzero(ok)
        return ii, jj, sub[ii, jj]

    if same:
        ii, jj, vv = kept(m, metric == "jaccard", True)
        parts = [(a_start + ii, b_start + jj, vv)]
    else:
        ii, jj, vv = kept(m[:na, na:], False, False)
        parts = [(a_start + ii, b_start + jj, vv)]
        if metric == "containment":
            # entries [j][i]: the fraction of the b-sketch's hashes found in the a-sketch
            ii, jj, vv = kept(m[na:, :na], False, False)
            parts.append((b_start + ii, a_start + jj, vv))
    I = np.concatenate([p[0] for p in parts]).astype(np.int64)
    J = np.concatenate([p[1] for p in parts]).astype(np.int64)
    V = np.concatenate([p[2] for p in parts]).astype(np.float32)
    order = np.lexsort((J, I))
    value_name = "distance" if metric == "jaccard" else "containment"
    out = pa.table({"i": I[order], "j": J[order], value_name: V[order]}).replace_schema_metadata(
        {_META_KEY: json.dumps(dict(meta, version=FORMAT_VERSION)).encode()}
    )
    _write_atomic(out, path)
    return int(len(I))


def jaccard_all(sketch_parquet, output, *, client=None, metric="jaccard", block=4096, max_distance=1.0,
                progress=False) -> dict:
    """The matrix of ``jaccard_distance_matrix`` for a sketch file of any size, in tiles.

    Rows and columns are numbered as ``jaccard_distance_matrix`` numbers them
    (rows of the file with a non-null accession, in file order). Each tile of
    ``block`` x ``block`` sketches is computed on a worker, which reads only the
    rows it needs, and written to ``output`` (a directory) as
    ``tile-AAAAA-BBBBB.parquet`` with the pairs kept:

    * metric "jaccard": columns i, j, distance for i < j (the matrix is
      symmetric, its diagonal 0) with distance <= max_distance;
    * metric "containment": columns i, j, containment for i != j (entry [i][j]:
      the fraction of i's hashes found in j; the diagonal is 1) with
      1 - containment <= max_distance.

    ``_accessions.parquet`` in ``output`` maps the index to the accession. Complete
    tiles are skipped on a re-run. Returns a summary dict.
    """
    _require_dask()
    t0 = time.perf_counter()
    if metric not in ("jaccard", "containment"):
        raise ValueError(f"unknown metric: {metric} (expected 'jaccard' or 'containment')")
    if not isinstance(block, int) or isinstance(block, bool) or block < 1:
        raise ValueError(f"block must be a positive int, got {block!r}")
    max_distance = float(max_distance)
    pa, pq = _pa()
    sketch_parquet = os.path.abspath(os.fspath(sketch_parquet))
    if not os.path.exists(sketch_parquet):
        raise FileNotFoundError(f"sketch file not found: {sketch_parquet}")
    names = pq.read_schema(sketch_parquet).names
    for column in ("accession", "hashes_list"):
        if column not in names:
            raise ValueError(f"jaccard_all: column '{column}' not found in parquet schema of {sketch_parquet}")
    acc = pq.read_table(sketch_parquet, columns=["accession"]).column("accession").combine_chunks()
    valid = np.flatnonzero(~np.asarray(acc.is_null().to_numpy(zero_copy_only=False)))
    accessions = acc.take(pa.array(valid, pa.int64()))
    n = len(valid)
    output = os.path.abspath(os.fspath(output))
    os.makedirs(output, exist_ok=True)
    st = os.stat(sketch_parquet)
    digest = _digest([sketch_parquet, str(st.st_size), str(int(st.st_mtime_ns)), str(n)])
    params = {"block": block, "metric": metric, "max_distance": max_distance}
    job = f"jac-{digest[:16]}"
    blocks = [(s, valid[s:s + block]) for s in range(0, n, block)]

    # Fail fast, before the cluster is busy, on what the native loader rejects
    # (column types, missing columns): load the first few rows here.
    if n:
        with tempfile.TemporaryDirectory(prefix="kalvane-jac-") as d:
            probe = os.path.join(d, "probe.parquet")
            pq.write_table(_sketch_rows(sketch_parquet, valid[:2]), probe)
            _kalvaner.jaccard_distance_matrix(probe, None, metric)

    base_meta = {"job": "jaccard_all", "digest": digest, "params": params}
    existing = _claim_output(output, base_meta)
    plan = [(ai, bi) for ai in range(len(blocks)) for bi in range(ai, len(blocks))]
    todo = [(ai, bi) for ai, bi in plan if _tile_name(ai, bi) not in existing]

    def tiles():
        for ai, bi in todo:
            (a_start, a_rows), (b_start, b_rows) = blocks[ai], blocks[bi]
            yield (job, sketch_parquet, ("b", ai), a_rows, a_start, ("b", bi), b_rows, b_start, metric,
                   max_distance, os.path.join(output, _tile_name(ai, bi)), dict(base_meta, tile=[ai, bi]))

    kept = {"n": 0}

    def done(_, count):
        kept["n"] += count

    _Runner(client, progress, "jaccard_all").run(_jaccard_tile, tiles(), len(todo), done)
    _clean_temporaries(output, "tile-*.parquet")
    _write_atomic(pa.table({"index": pa.array(np.arange(n), pa.int64()), "accession": accessions}),
                  os.path.join(output, "_accessions.parquet"))
    return {
        "inputs": n,
        "ok": n,
        "failed": 0,
        "pairs_kept": kept["n"],
        "tiles": len(plan),
        "tiles_skipped": len(plan) - len(todo),
        "seconds": time.perf_counter() - t0,
        "output": output,
    }

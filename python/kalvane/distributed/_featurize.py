"""featurize: every input through parse_structure (or the FoldComp decoder) into
Parquet shards, and read_features: those shards back, in any order."""

from __future__ import annotations

import bisect
import hashlib
import logging
import math
import os
import pickle
import threading
import time
import warnings
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .. import _kalvaner
from . import _inputs
from ._columns import (FORMAT_VERSION, _job_kinds, _layout_kinds, _pa, _rows_to_table, _ShardDecoder,
                       _table_meta, _write_options)
from ._inputs import FoldCompInputs, _error_text, _resolve_inputs
from ._tiles import (_ISOLATED_TRIES, SIDE_DIR, DirectoryClaim, Task, _ChildDied, _clean_temporaries, _died_text,
                     _digest, _isolate, _killed_text, _Runner, _write_atomic, read_job, side_path, write_job)

MODES = ("resume", "update")
_DEFAULT_SHARD_SIZE = 256


def _require_dask():
    from . import _require_dask as require

    require()


# ------------------------------------------------------------------ options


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
        spec = pickle.loads(pickle.dumps(spec, protocol=4))  # a copy: the caller's spec stays as it is
        # answering from the process-wide cache cannot change a result
        spec.enable_caching = False
        state = pickle.dumps(spec, protocol=4)
    except Exception:
        return "unpicklable"
    # The pickled form holds the OutputSpec's full option state; a copy of it must
    # give the same bytes, else a fingerprint would not be stable.
    again = pickle.dumps(pickle.loads(state), protocol=4)
    if again != state:
        return "unstable:" + hashlib.sha256(state).hexdigest()
    return hashlib.sha256(state).hexdigest()


def choose_shard_size(n_inputs: int, n_threads: int) -> int:
    """Inputs per shard: enough shards for every worker thread to get at least
    four (so that the last shards to finish do not leave most of the cluster
    idle), at most 256 inputs (a shard is a few seconds to a minute of work and
    what a lost worker costs again), at least 8 (below that the scheduler's cost
    per task begins to show)."""
    if n_inputs <= 0:
        return _DEFAULT_SHARD_SIZE
    per = math.ceil(n_inputs / max(1, 4 * n_threads))
    return int(min(_DEFAULT_SHARD_SIZE, max(8, per)))


# ------------------------------------------------------------------ one shard on a worker


_WARNINGS_SHOWN = 3


class _WarningLog(logging.Handler):
    """Collects the warnings a parse emits (the engine's log) in this thread."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts: List[str] = []
        self.thread = threading.get_ident()

    def emit(self, record):
        if record.thread == self.thread:
            self.texts.append(record.getMessage())


def _warning_text(texts: List[str]) -> Optional[str]:
    texts = list(dict.fromkeys(texts))
    if not texts:
        return None
    shown = "; ".join(texts[:_WARNINGS_SHOWN])
    more = len(texts) - _WARNINGS_SHOWN
    return shown + (f"; and {more} more warning{'s' if more > 1 else ''}" if more > 0 else "")


def _featurize_shard(items: Sequence, spec, path: str, meta: dict):
    rows = []
    stamps = []
    log = _WarningLog()
    root = logging.getLogger()
    root.addHandler(log)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            db_stamps = {}  # FoldComp entries share their database's stamp: one stat per shard
            for item in items:
                db = getattr(item, "db_path", None)
                if db is None:
                    stamps.append(item.stamp())
                else:
                    if db not in db_stamps:
                        db_stamps[db] = item.stamp()
                    stamps.append(db_stamps[db])
                if log.texts or caught:
                    del log.texts[:], caught[:]
                try:
                    res = _inputs.read_one(item, spec)
                    if not isinstance(res, dict):
                        raise TypeError(f"result is a {type(res).__name__}, not a dict")
                    warning = (_warning_text(log.texts + [str(w.message) for w in caught])
                               if log.texts or caught else None)
                    rows.append((item.id, item.source, "ok", res, warning))
                except Exception as exc:  # one bad input never stops the shard
                    rows.append((item.id, item.source, _error_text(exc), None, None))
    finally:
        root.removeHandler(log)
    return _write_shard(rows, dict(meta, stamps=stamps), path)


def _write_shard(rows: List[tuple], meta: dict, path: str, kinds: Optional[Dict[str, str]] = None) -> dict:
    table = _rows_to_table(rows, meta, kinds)
    _write_atomic(table, path, **_write_options(table))
    return _summary([r[2] for r in rows], [r[4] for r in rows], _layout_kinds(_table_meta(table.schema)["layout"]))


_OK = "ok"


def _summary(status: List[str], warning: List[Optional[str]], kinds: Dict[str, str]) -> dict:
    """What the client keeps of a finished shard: statuses ("ok" shared), warnings
    (None when there are none) and the column kinds."""
    status = [_OK if st == _OK else st for st in status]
    return {"status": status, "warning": warning if any(w is not None for w in warning) else None,
            "kinds": kinds}


def _shard_name(k: int) -> str:
    return f"part-{k:05d}.parquet"


def _shard_number(name: str) -> int:
    return int(name[5:10])


def _read_shard(path: str) -> Tuple[dict, object]:
    _, pq = _pa()
    table = pq.read_table(path)
    return _table_meta(table.schema), table


def _shard_summary(path: str) -> dict:
    """What the client needs of a finished shard: rows, kinds, stamps and meta."""
    _, pq = _pa()
    schema = pq.read_schema(path)
    meta = _table_meta(schema)
    cols = ["id", "source", "status"] + (["warning"] if "warning" in schema.names else [])
    t = pq.read_table(path, columns=cols)
    n = t.num_rows
    warn = t.column("warning").to_pylist() if "warning" in cols else [None] * n
    out = _summary(t.column("status").to_pylist(), warn, _layout_kinds(meta["layout"]))
    out["sources"] = t.column("source").to_pylist()
    out["meta"] = meta
    return out


def _take(items, idx) -> Sequence:
    """items[idx] for an index array, compact for a FoldComp database."""
    if isinstance(items, FoldCompInputs):
        return FoldCompInputs(items.db_path, items.entry_ids[idx], [items.names[i] for i in idx])
    return [items[int(i)] for i in idx]


# ------------------------------------------------------------------ featurize


def featurize(inputs, output_dir, spec=None, *, client=None, shard_size=None, progress=False,
              mode="resume", retries=1) -> dict:
    """Run every input through ``parse_structure`` on the workers and store the results.

    inputs: a list of structure paths (PDB/mmCIF, ``.gz`` too), a directory
        (searched recursively for such files, in sorted order) or
        ``foldcomp_inputs(db_path, ids)`` (entries decoded by the FoldComp
        decoder: coordinates, atom_mask, atom_names, elements, bonds).
    output_dir: gets ``part-NNNNN.parquet`` shards (one row per input: id,
        source, status, warning, and one column per result key with the shape
        of arrays beside it; every shard of a directory has the same columns)
        and ``_kalvane/manifest.parquet`` (id, source, shard, row, status: "ok"
        or the error text of a failed input, warning).
    spec: the ``OutputSpec`` applied to structure files (None: defaults).
    client: a ``distributed.Client``; None runs the shards in this process.
    shard_size: inputs per shard; None chooses it from the number of inputs and
        of worker threads (``choose_shard_size``), or takes the size a resumed
        directory was written with.
    mode: "resume" (the default) skips the shards that are complete and refuses
        a directory written for other inputs or options; "update" keeps every
        stored input whose file is unchanged (size and modification time),
        featurises new and changed inputs into new shards, and drops inputs that
        are no longer listed.
    retries: times a shard is run again after an error outside the inputs'
        parsing (a file system hiccup). A shard whose worker dies (out of
        memory, a crash) is split until the input that kills it is found; that
        input is recorded as failed ("killed its worker ...") and the others
        are stored.

    One job at a time may write to a directory; a second is refused while the
    first is alive. Returns a summary dict: inputs, ok, failed, seconds, shards,
    shards_skipped, shard_size, output_dir.
    """
    _require_dask()
    t0 = time.perf_counter()
    if shard_size is not None and (not isinstance(shard_size, int) or isinstance(shard_size, bool) or shard_size < 1):
        raise ValueError(f"shard_size must be a positive int, got {shard_size!r}")
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(map(repr, MODES))}, got {mode!r}")
    if not isinstance(retries, int) or isinstance(retries, bool) or retries < 0:
        raise ValueError(f"retries must be an int >= 0, got {retries!r}")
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
    with DirectoryClaim(output_dir):
        job = _FeaturizeJob(items, output_dir, spec, spec_fp, client, shard_size, progress, mode, retries)
        summary = job.run()
    summary["seconds"] = time.perf_counter() - t0
    return summary


class _FeaturizeJob:
    def __init__(self, items, output_dir, spec, spec_fp, client, shard_size, progress, mode, retries):
        self.items = items
        self.out = output_dir
        self.spec = spec
        self.spec_fp = spec_fp
        self.client = client
        self.shard_size = shard_size
        self.progress = progress
        self.mode = mode
        self.retries = retries
        self.sources_digest = _digest(it.source for it in items)
        # shard number -> {"rows": [(id, source, status, warning)], "kinds": {...}}
        self.done: Dict[int, dict] = {}

    # -- planning

    def _threads(self) -> int:
        if self.client is None:
            return 1
        try:
            return max(1, sum(self.client.nthreads().values()))
        except Exception:
            return 1

    def _check_job(self, recorded: Optional[dict]) -> None:
        if recorded is None:
            return
        if recorded.get("job") != "featurize":
            raise ValueError(f"{self.out} holds results of a different job ({recorded.get('job')}); "
                             "use an empty output directory")
        if recorded.get("spec") != self.spec_fp:
            raise ValueError(f"{self.out} was written with different OutputSpec options; use an empty "
                             "output directory")
        if self.mode == "resume":
            if recorded.get("inputs") != self.sources_digest:
                raise ValueError(
                    f"{self.out} holds a shard of a different input list; pass mode='update' to add new "
                    "or changed inputs and drop the others, or use an empty output directory or the same "
                    "inputs as the run that wrote it")
            if self.shard_size is not None and recorded.get("shard_size") != self.shard_size:
                raise ValueError(f"{self.out} was written with shard_size={recorded.get('shard_size')}; "
                                 "use the same shard_size (or None) to resume")

    def run(self) -> dict:
        _clean_temporaries(self.out)
        recorded = read_job(self.out)
        self._check_job(recorded)
        if self.shard_size is None:
            self.shard_size = (recorded or {}).get("shard_size") or choose_shard_size(len(self.items), self._threads())
        job_record = {"job": "featurize", "version": FORMAT_VERSION, "spec": self.spec_fp,
                      "inputs": self.sources_digest, "shard_size": self.shard_size}
        n = len(self.items)
        # where each input's row is: shard number and row within it
        self.shard_of = np.full(n, -1, dtype=np.int64)
        self.row_of = np.zeros(n, dtype=np.int64)
        if self.mode == "resume":
            todo = self._plan_from_manifest()
            if todo is None:
                todo = self._plan_resume()
            if recorded is None:
                write_job(self.out, job_record)
        else:
            todo = self._plan_update()
        self.todo = todo
        self._execute()
        self._compact()
        shards = sorted(set(np.unique(self.shard_of).tolist()))
        self._unify(shards)
        summary = self._write_manifest()
        write_job(self.out, job_record)
        self._remove_unreferenced(set(shards))
        summary.update(shards=len(shards), shards_skipped=len(shards) - len(todo),
                       featurized=sum(len(idx) for idx in todo.values()), shard_size=self.shard_size,
                       output_dir=self.out)
        return summary

    def _chunk(self, k: int) -> Sequence:
        idx = self.todo[k]
        if isinstance(idx, range):
            return self.items[idx.start:idx.stop]
        return _take(self.items, idx)

    def _plan_from_manifest(self):
        """A complete directory of these inputs (one an update wrote, whose shards
        are not in input order): its manifest is the plan, nothing is to run."""
        _, pq = _pa()
        path = side_path(self.out, "manifest.parquet")
        if not os.path.exists(path):
            return None
        m = pq.read_table(path, columns=["source", "shard", "row"]) if "row" in pq.read_schema(path).names else None
        if m is None or m.num_rows != len(self.items) or \
                m.column("source").to_pylist() != [it.source for it in self.items]:
            return None
        shards = m.column("shard").to_pylist()
        names = set(shards)
        if not all(os.path.exists(os.path.join(self.out, s)) for s in names):
            return None
        for name in names:
            got = _shard_summary(os.path.join(self.out, name))
            del got["sources"], got["meta"]
            self.done[_shard_number(name)] = got
        self.shard_of[:] = [_shard_number(s) for s in shards]
        self.row_of[:] = m.column("row").to_numpy(zero_copy_only=False)
        return {}

    def _plan_resume(self) -> Dict[int, range]:
        """Shards of consecutive inputs; those already complete are checked and kept."""
        existing = set(os.listdir(self.out))
        todo: Dict[int, range] = {}
        n = len(self.items)
        for k, s in enumerate(range(0, n, self.shard_size)):
            e = min(n, s + self.shard_size)
            self.shard_of[s:e] = k
            self.row_of[s:e] = np.arange(e - s)
            name = _shard_name(k)
            if name in existing:
                path = os.path.join(self.out, name)
                got = _shard_summary(path)
                if got.pop("sources") != [it.source for it in self.items[s:e]]:
                    raise ValueError(
                        f"{path} holds a shard of a different input list; use an empty output directory, the "
                        "same inputs and shard_size as the run that wrote it, or mode='update'")
                if got.pop("meta").get("spec") != self.spec_fp:
                    raise ValueError(f"{path} was written with different OutputSpec options; use an empty "
                                     "output directory")
                self.done[k] = got
                continue
            todo[k] = range(s, e)
        return todo

    def _plan_update(self) -> Dict[int, np.ndarray]:
        """Inputs stored with an unchanged file keep their row; the others go
        into new shards numbered after every shard present."""
        names = sorted(f for f in os.listdir(self.out) if f.startswith("part-") and f.endswith(".parquet"))
        known: Dict[str, Tuple[int, int, tuple]] = {}
        self.stamps: Dict[int, list] = {}
        for name in names:  # later shards (a later update) win
            k = _shard_number(name)
            got = _shard_summary(os.path.join(self.out, name))
            meta = got.pop("meta")
            if meta.get("spec") != self.spec_fp:
                raise ValueError(f"{os.path.join(self.out, name)} was written with different OutputSpec "
                                 "options; use an empty output directory")
            sources = got.pop("sources")
            stamps = meta.get("stamps") or [None] * len(sources)
            self.done[k] = got
            for r, (source, stamp) in enumerate(zip(sources, stamps)):
                if stamp is not None:
                    known[source] = (k, r, tuple(stamp))
        next_k = (_shard_number(names[-1]) + 1) if names else 0
        fresh = []
        for i, it in enumerate(self.items):
            hit = known.get(it.source)
            stamp = it.stamp()
            if hit is not None and stamp is not None and hit[2] == tuple(stamp):
                self.shard_of[i], self.row_of[i] = hit[0], hit[1]
            else:
                fresh.append(i)
        del known
        todo: Dict[int, np.ndarray] = {}
        fresh = np.array(fresh, dtype=np.int64)
        for s in range(0, len(fresh), self.shard_size):
            idx = fresh[s:s + self.shard_size]
            k = next_k + len(todo)
            todo[k] = idx
            self.shard_of[idx] = k
            self.row_of[idx] = np.arange(len(idx))
        return todo

    # -- running

    def _meta(self, k: int, chunk: Sequence) -> dict:
        return {"job": "featurize", "spec": self.spec_fp, "shard": k,
                "inputs_digest": _digest(it.source for it in chunk)}

    def _execute(self) -> None:
        spec = self.spec
        pieces: Dict[int, dict] = {}  # shard -> {"left": tasks outstanding, "parts": {lo: ...}}
        piece_dir = side_path(self.out, "pieces")

        def tasks():
            for k in self.todo:
                chunk = self._chunk(k)
                path = os.path.join(self.out, _shard_name(k))
                yield Task((k, 0, len(chunk), path), _featurize_shard, (chunk, spec, path, self._meta(k, chunk)))

        def on_result(tag, result):
            k, lo, hi, path = tag
            if k not in pieces:
                self.done[k] = result
                return
            pieces[k]["left"] -= 1
            if isinstance(result, _ChildDied):  # the input killed the process reading it alone
                it = self._chunk(k)[lo]
                pieces[k]["parts"][lo] = ("killed", (it.id, it.source, _died_text(result.how), None, None), hi)
            else:
                pieces[k]["parts"][lo] = ("file", path, hi)
            self._finish_pieces(k, pieces)

        def on_killed(task, exc):
            k, lo, hi, _ = task.tag
            chunk = self._chunk(k)
            state = pieces.setdefault(k, {"left": 1, "parts": {}})
            state["left"] -= 1
            if hi - lo == 1:
                # A worker that dies takes with it every task it held, so one
                # input given up with its worker may be another's victim: it is
                # run again isolated, and only the death of that run blames it.
                tries = state.setdefault("isolated", {})
                if tries.get(lo, 0) < _ISOLATED_TRIES:
                    tries[lo] = tries.get(lo, 0) + 1
                    state["left"] += 1
                    return [_isolate(task)]
                it = chunk[lo]
                state["parts"][lo] = ("killed", (it.id, it.source, _killed_text(exc, tries[lo]), None, None), hi)
                self._finish_pieces(k, pieces)
                return []
            os.makedirs(piece_dir, exist_ok=True)
            mid = (lo + hi) // 2
            more = []
            for a, b in ((lo, mid), (mid, hi)):
                path = os.path.join(piece_dir, f"part-{k:05d}-{a:05d}.parquet")
                more.append(Task((k, a, b, path), _featurize_shard,
                                 (chunk[a:b], spec, path, self._meta(k, chunk[a:b]))))
            state["left"] += 2
            return more

        _Runner(self.client, self.progress, "featurize", self.retries).run(
            tasks(), len(self.todo), on_result, on_killed)
        _clean_temporaries(self.out)

    def _finish_pieces(self, k, pieces) -> None:
        """Every piece of a split shard is done: one shard file of them all."""
        state = pieces[k]
        if state["left"] > 0:
            return
        chunk = self._chunk(k)
        rows: List[tuple] = []
        for lo in sorted(state["parts"]):
            how, what, hi = state["parts"][lo]
            if how == "killed":
                rows.append(what)
            else:  # a piece's file, or the shard's own (a one-input shard run again)
                piece_meta, table = _read_shard(what)
                rows.extend(_ShardDecoder(table, piece_meta).rows())
        meta = dict(self._meta(k, chunk), stamps=[it.stamp() for it in chunk])
        final = os.path.join(self.out, _shard_name(k))
        self.done[k] = _write_shard(rows, meta, final)
        for how, what, _ in state["parts"].values():
            if how == "file" and what != final:
                try:
                    os.unlink(what)
                except FileNotFoundError:
                    pass
        del pieces[k]

    # -- finishing

    def _compact(self) -> None:
        """After an update, shards that still hold inputs no longer listed (or
        older copies of changed ones) are rewritten without them, so that a
        reader of the bare shards sees what the manifest lists."""
        if self.mode != "update":
            return
        for k in np.unique(self.shard_of).tolist():
            where = np.flatnonzero(self.shard_of == k)
            n = len(self.done[k]["status"])
            if len(np.unique(self.row_of[where])) == n:
                continue
            keep = np.unique(self.row_of[where])
            path = os.path.join(self.out, _shard_name(k))
            meta, table = _read_shard(path)
            all_rows = _ShardDecoder(table, meta).rows()
            stamps = meta.get("stamps") or [None] * n
            meta = {key: v for key, v in meta.items() if key not in ("layout", "version")}
            meta["stamps"] = [stamps[r] for r in keep]
            self.done[k] = _write_shard([all_rows[r] for r in keep], meta, path)
            new_row = np.full(n, -1, dtype=np.int64)
            new_row[keep] = np.arange(len(keep))
            self.row_of[where] = new_row[self.row_of[where]]

    def _unify(self, shards: List[int]) -> None:
        """Rewrite the shards whose columns differ from the job's (a shard of only
        failed inputs has no feature columns; a key that is None throughout a
        shard has no type there), so that every shard has the same schema."""
        kinds = _job_kinds({key: {"kind": kind} for key, kind in self.done[s]["kinds"].items()}
                           for s in shards)
        want = list(kinds.items())
        for s in shards:
            if list(self.done[s]["kinds"].items()) == want:
                continue
            path = os.path.join(self.out, _shard_name(s))
            meta, table = _read_shard(path)
            rows = _ShardDecoder(table, meta).rows()
            meta = {k: v for k, v in meta.items() if k not in ("layout", "version")}
            self.done[s] = _write_shard(rows, meta, path, kinds)

    def _write_manifest(self) -> dict:
        pa, _ = _pa()
        status, warning = [], []
        for k, r in zip(self.shard_of.tolist(), self.row_of.tolist()):
            d = self.done[k]
            status.append(d["status"][r])
            warning.append(d["warning"][r] if d["warning"] is not None else None)
        if isinstance(self.items, FoldCompInputs):
            ids = self.items.names
            sources = [f"{self.items.db_path}#{e}" for e in self.items.entry_ids.tolist()]
        else:
            ids = [it.id for it in self.items]
            sources = [it.source for it in self.items]
        manifest = pa.table({
            "id": pa.array(ids, pa.string()),
            "source": pa.array(sources, pa.string()),
            "shard": pa.DictionaryArray.from_arrays(
                pa.array(self.shard_of, pa.int32()),
                pa.array([_shard_name(k) for k in range(int(self.shard_of.max(initial=0)) + 1)], pa.string()),
            ).cast(pa.string()),
            "row": pa.array(self.row_of, pa.int32()),
            "status": pa.array(status, pa.string()),
            "warning": pa.array(warning, pa.string()),
        })
        _write_atomic(manifest, side_path(self.out, "manifest.parquet"))
        n_ok = sum(1 for st in status if st == _OK)
        return {"inputs": len(status), "ok": n_ok, "failed": len(status) - n_ok}

    def _remove_unreferenced(self, referenced) -> None:
        """After an update: shards that no longer hold a listed input."""
        if self.mode != "update":
            return
        for name in os.listdir(self.out):
            if name.startswith("part-") and name.endswith(".parquet") and _shard_number(name) not in referenced:
                os.unlink(os.path.join(self.out, name))


# ------------------------------------------------------------------ read_features


class FeatureItem(tuple):
    """``(id, features)`` as stored by ``featurize``; ``source`` tells apart
    inputs that share an id (x.pdb and x.cif)."""

    def __new__(cls, id_: str, features: dict, source: str):
        obj = tuple.__new__(cls, (id_, features))
        obj.source = source
        return obj

    @property
    def id(self) -> str:
        return self[0]

    @property
    def features(self) -> dict:
        return self[1]

    def __reduce__(self):
        return (FeatureItem, (self[0], self[1], self.source))


class _ShardFile:
    """One open shard: its footer (row groups) and the last row group decoded."""

    def __init__(self, path: str):
        _, pq = _pa()
        self.file = pq.ParquetFile(path)
        md = self.file.metadata
        self.starts = [0]
        for g in range(md.num_row_groups):
            self.starts.append(self.starts[-1] + md.row_group(g).num_rows)
        self.meta = _table_meta(self.file.schema_arrow)
        self._group = (-1, None)

    def row(self, r: int) -> Tuple[str, str, dict]:
        g = bisect.bisect_right(self.starts, r) - 1
        if self._group[0] != g:
            self._group = (g, _ShardDecoder(self.file.read_row_group(g, use_threads=False), self.meta))
        dec = self._group[1]
        i = r - self.starts[g]
        return dec.ids[i], dec.sources[i], dec.row(i)


class FeatureSet:
    """The results of ``featurize`` in an output directory, as its manifest lists them.

    Iterating yields ``(id, dict)`` items (with ``.source``) for every input that
    succeeded, shard by shard; ``len`` and indexing give map-style access, which
    is what a PyTorch ``Dataset`` needs. An indexed read decodes only the row
    group holding the entry (shards are written in row groups of about 256 kB),
    so shuffled reading costs about what reading in order does; at most
    ``cache_shards`` shards are kept open, and a forked data-loader worker opens
    its own. ``iter_shards(indices)`` lets each data-loader worker read its own
    shards.
    """

    def __init__(self, output_dir, cache_shards: int = 4):
        pa, pq = _pa()
        self.output_dir = os.path.abspath(os.fspath(output_dir))
        if not os.path.isdir(self.output_dir):
            raise FileNotFoundError(f"feature directory not found: {self.output_dir}")
        path = side_path(self.output_dir, "manifest.parquet")
        if not os.path.exists(path):
            legacy = os.path.join(self.output_dir, "_manifest.parquet")
            if not os.path.exists(legacy):
                raise FileNotFoundError(
                    f"{self.output_dir} has no manifest ({SIDE_DIR}/manifest.parquet): the featurize run "
                    "that writes it has not finished; run it again to complete the directory")
            path = legacy
        m = pq.read_table(path)
        shard = m.column("shard").to_pylist()
        if "row" in m.schema.names:
            row = np.asarray(m.column("row").to_numpy(zero_copy_only=False), dtype=np.int64)
        else:  # written in input order, a shard's rows one after another
            seen: Dict[str, int] = {}
            row = np.empty(len(shard), dtype=np.int64)
            for k, s in enumerate(shard):
                row[k] = seen.get(s, 0)
                seen[s] = row[k] + 1
        status = m.column("status").to_pylist()
        self._manifest = m
        self.shard_paths = sorted({os.path.join(self.output_dir, s) for s in shard})
        number = {os.path.basename(p): k for k, p in enumerate(self.shard_paths)}
        shard_idx = np.array([number[s] for s in shard], dtype=np.int64)
        ok = np.array([s == "ok" for s in status], dtype=bool)
        take = np.flatnonzero(ok)
        order = take[np.lexsort((row[take], shard_idx[take]))]
        self._shard = shard_idx[order]
        self._row = row[order]
        self._ids = m.column("id").take(pa.array(order, pa.int64())).combine_chunks()
        self._sources = m.column("source").take(pa.array(order, pa.int64())).combine_chunks()
        self._cache_size = max(1, int(cache_shards))
        self._pid = None
        self._open: "Dict[int, _ShardFile]" = {}
        self._lru: List[int] = []
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._shard)

    @property
    def num_shards(self) -> int:
        return len(self.shard_paths)

    def _file(self, s: int) -> _ShardFile:
        with self._lock:
            if self._pid != os.getpid():  # a forked child opens its own files
                self._pid = os.getpid()
                self._open, self._lru = {}, []
            f = self._open.get(s)
            if f is None:
                f = _ShardFile(self.shard_paths[s])
                self._open[s] = f
                self._lru.append(s)
                while len(self._lru) > self._cache_size:
                    self._open.pop(self._lru.pop(0), None)
            elif self._lru[-1] != s:
                self._lru.remove(s)
                self._lru.append(s)
            return f

    def __getitem__(self, index: int) -> FeatureItem:
        n = len(self)
        if not isinstance(index, (int, np.integer)) or isinstance(index, bool):
            raise TypeError("FeatureSet indices must be integers")
        index = int(index)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"index {index} out of range for {n} structures")
        f = self._file(int(self._shard[index]))
        with self._lock:
            id_, source, feats = f.row(int(self._row[index]))
        return FeatureItem(id_, feats, source)

    def iter_shards(self, shard_indices: Optional[Iterable[int]] = None) -> Iterator[FeatureItem]:
        _, pq = _pa()
        indices = range(len(self.shard_paths)) if shard_indices is None else shard_indices
        starts = np.searchsorted(self._shard, np.arange(len(self.shard_paths) + 1))
        for s in indices:
            rows = self._row[starts[s]:starts[s + 1]]
            if not len(rows):
                continue
            dec = _ShardDecoder(pq.read_table(self.shard_paths[s]))
            for r in rows:
                r = int(r)
                yield FeatureItem(dec.ids[r], dec.row(r), dec.sources[r])

    def __iter__(self) -> Iterator[FeatureItem]:
        return self.iter_shards()

    def failures(self) -> List[Tuple[str, str, str]]:
        """(id, source, error text) of every input that failed."""
        m = self._manifest
        return [(i, s, st) for i, s, st in zip(*(m.column(c).to_pylist() for c in ("id", "source", "status")))
                if st != "ok"]

    def warnings(self) -> List[Tuple[str, str, str]]:
        """(id, source, warning) of every input read with a warning (a file with
        lines that could not be read, for example)."""
        m = self._manifest
        if "warning" not in m.schema.names:
            return []
        return [(i, s, w) for i, s, w in zip(*(m.column(c).to_pylist() for c in ("id", "source", "warning")))
                if w is not None]


def read_features(output_dir) -> FeatureSet:
    """The ``(id, dict)`` pairs that ``featurize`` stored in ``output_dir``, as
    listed by its manifest.

    Arrays come back with the dtype and shape ``parse_structure`` gave them,
    lists and scalars as they were; each item also has ``.source``. Inputs that
    failed are not yielded; see ``FeatureSet.failures()`` or the manifest.
    """
    return FeatureSet(output_dir)

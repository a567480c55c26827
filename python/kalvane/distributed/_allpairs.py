"""All against all: TM-align of every pair of structures and Jaccard distances of
every pair of MinHash sketches, tile by tile."""

from __future__ import annotations

import json
import os
import tempfile
import time
from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import numpy as np

from .. import _kalvaner
from .._traces import structure_ca_trace
from ._columns import _META_KEY, FORMAT_VERSION, _pa, _table_meta
from ._inputs import _FoldCompItem, _error_text, _foldcomp_db, _resolve_inputs
from ._tiles import (_ISOLATED_TRIES, Block, DirectoryClaim, LRUCache, Task, Tile, _ChildDied, _clean_temporaries,
                     _died_text, _digest, _isolate, _killed_text, _Runner, _write_atomic, check_job,
                     side_path)


def _require_dask():
    from . import _require_dask as require

    require()


def _tile_name(ai: int, bi: int) -> str:
    return f"tile-{ai:05d}-{bi:05d}.parquet"


def _claim_existing(output: str) -> set:
    return set(os.listdir(output))


# ---------------------------------------------------------------------- tm_align_all

# A worker keeps the CA traces of the last blocks it read, keyed by what a block
# holds (the job's digest, the input set and the block's bounds).
_ca_cache = LRUCache(8)


@dataclass(frozen=True)
class _KilledInput:
    """An input found to kill the worker that reads it: tiles made after that
    record it as failed with ``error`` instead of reading it again."""
    id: str
    source: str
    error: str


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


def _ca_block(block: Block) -> list:
    """CA traces of a block of inputs, read once per worker process and kept for
    the next tiles of the same block. Entries are arrays or error texts."""
    def read():
        out = []
        for it in block.items:
            if isinstance(it, _KilledInput):
                out.append(it.error)
                continue
            try:
                out.append(_ca_trace(it))
            except Exception as exc:
                out.append(_error_text(exc))
        return out

    return _ca_cache.get_or_make(block.key, read)


def _align_pair(ca: np.ndarray, cb: np.ndarray) -> dict:
    return _kalvaner.tm_align(ca, cb)


def _read_probe(item) -> None:
    """Reads one input's CA trace and nothing else: a task that tells whether
    reading it is what kills a worker. Read errors are the tile's to record."""
    try:
        _ca_trace(item)
    except Exception:
        pass


def _tm_tile(tile: Tile):
    pa, _ = _pa()
    same, min_tm = tile.same, tile.options["min_tm"]
    a_items, b_items = tile.a.items, tile.b.items
    a_start, b_start = tile.a.start, tile.b.start
    A = _ca_block(tile.a)
    B = A if tile.a.key == tile.b.key else _ca_block(tile.b)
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
            r = _align_pair(ca, cb)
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
    meta = dict(tile.meta, version=FORMAT_VERSION, failed_a=errors_a, failed_b=errors_b)
    table = table.replace_schema_metadata({_META_KEY: json.dumps(meta).encode()})
    _write_atomic(table, tile.path)
    return pairs, len(cols["i"]), errors_a, errors_b


def tm_align_all(inputs, output, *, client=None, others=None, block=64, min_tm=0.0, progress=False) -> dict:
    """TM-align every pair of ``inputs`` (i < j), or every pair of ``inputs`` x ``others``.

    Inputs are structure paths, a directory or ``foldcomp_inputs(...)``; the CA
    trace of each (first model, first chain, one alpha carbon per residue: the trace `kalvane tmalign` aligns) is read once per worker
    for a block of ``block`` inputs, and each tile of block x block pairs is
    scored with ``tm_align``. ``output`` is a directory of Parquet tiles
    ``tile-AAAAA-BBBBB.parquet`` with columns i, j, id_i, id_j, tm_score_norm1,
    tm_score_norm2, n_aligned (i indexes ``inputs``, j indexes ``others`` or
    ``inputs``); only pairs with max(tm_score_norm1, tm_score_norm2) >= min_tm
    are kept. Inputs whose structure cannot be read appear in
    ``_kalvane/failures.parquet`` and in no pair. A tile whose worker dies is
    split down to what kills it: an input whose reading does is recorded in
    ``failures.parquet`` ("killed its worker ..."), a pair whose alignment does in
    ``_kalvane/failed_pairs.parquet`` (i, j, id_i, id_j, error); the tile's other
    pairs are stored. Complete tiles are skipped on a re-run; one job at a time may
    write to a directory. Returns a summary dict (``pairs_failed`` counts the
    failed pairs).
    """
    _require_dask()
    if not isinstance(block, int) or isinstance(block, bool) or block < 1:
        raise ValueError(f"block must be a positive int, got {block!r}")
    output = os.path.abspath(os.fspath(output))
    os.makedirs(output, exist_ok=True)
    with DirectoryClaim(output):
        return _tm_align_all(inputs, output, client, others, block, float(min_tm), progress)


_PAIR_COLUMNS = ("i", "j", "id_i", "id_j", "error")


def _tm_align_all(inputs, output, client, others, block, min_tm, progress) -> dict:
    t0 = time.perf_counter()
    a_items = _resolve_inputs(inputs)
    same = others is None
    b_items = a_items if same else _resolve_inputs(others)
    digest = _digest([it.source for it in a_items] + ["\1"] + ([] if same else [it.source for it in b_items]))
    params = {"block": block, "min_tm": min_tm, "same": same}
    job = f"tm-{digest[:16]}"
    n_a, n_b = len(a_items), len(b_items)

    base_meta = {"job": "tm_align_all", "digest": digest, "params": params}
    check_job(output, base_meta)
    _clean_temporaries(output)
    existing = _claim_existing(output)
    n_blocks_a, n_blocks_b = -(-n_a // block), -(-n_b // block)
    plan = [(ai, bi) for ai in range(n_blocks_a) for bi in range(n_blocks_b) if not (same and bi < ai)]
    todo = [(ai, bi) for ai, bi in plan if _tile_name(ai, bi) not in existing]
    skipped = len(plan) - len(todo)

    splitter = _TileSplitter(job, a_items, b_items, same, output, base_meta, {"min_tm": min_tm})

    def tiles():
        for ai, bi in todo:
            a_rng = (ai * block, min(n_a, (ai + 1) * block))
            b_rng = (bi * block, min(n_b, (bi + 1) * block))
            yield splitter.task((ai, bi), a_rng, b_rng, os.path.join(output, _tile_name(ai, bi)))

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

    def done(tag, res):
        pairs, kept, ea, eb = res
        totals["pairs"] += pairs
        totals["kept"] += kept
        record(ea, eb, *tag)

    splitter.on_tile = done
    _Runner(client, progress, "tm_align_all").run(tiles(), len(todo), splitter.on_result, splitter.on_killed)
    _clean_temporaries(output)
    splitter.clean_pieces()

    # Blocks that no tile of this run read: their failures are in the metadata of
    # a tile of an earlier run (one tile per block is enough).
    pa, pq = _pa()
    for ai in range(n_blocks_a):
        if ai not in seen_a:
            tile = (ai, ai) if same else (ai, 0)
            got = _table_meta(pq.read_schema(os.path.join(output, _tile_name(*tile))))
            record(got.get("failed_a", []), got.get("failed_b", []), *tile)
    for bi in range(n_blocks_b):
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
    }), side_path(output, "failures.parquet"))

    # Pairs that kill their worker: those of tiles this run wrote, and those an
    # earlier run found in the tiles it wrote.
    pair_rows = list(splitter.failed_pairs)
    earlier = side_path(output, "failed_pairs.parquet")
    if os.path.exists(earlier):
        rerun = set(todo)
        old = pq.read_table(earlier)
        for r in zip(*(old.column(c).to_pylist() for c in _PAIR_COLUMNS)):
            if (r[0] // block, r[1] // block) not in rerun:
                pair_rows.append(tuple(r))
    pair_rows.sort()
    _write_atomic(pa.table({
        "i": pa.array([r[0] for r in pair_rows], pa.int64()),
        "j": pa.array([r[1] for r in pair_rows], pa.int64()),
        "id_i": pa.array([r[2] for r in pair_rows], pa.string()),
        "id_j": pa.array([r[3] for r in pair_rows], pa.string()),
        "error": pa.array([r[4] for r in pair_rows], pa.string()),
    }), earlier)
    n_failed = len(rows)
    return {
        "inputs": n_a + (0 if same else n_b),
        "failed": n_failed,
        "ok": n_a + (0 if same else n_b) - n_failed,
        "pairs_scored": totals["pairs"],
        "pairs_kept": totals["kept"],
        "pairs_failed": len(pair_rows),
        "tiles": len(plan),
        "tiles_skipped": skipped,
        "seconds": time.perf_counter() - t0,
        "output": output,
    }


class _TileSplitter:
    """Tiles that kill their worker, split until what kills it is found.

    A tile whose worker dies (``KilledWorker``) is split in halves: a tile on the
    diagonal into its two diagonal quarters and the one above them, another one
    along its longer side. A tile of one input (on the diagonal: it only reads
    that input) or of one pair that is given up is run again isolated, in a child
    process of a worker (a worker that dies takes every task it held with it, so
    being given up is no verdict). The child's death convicts the input; for a
    pair, each of its two inputs is then read alone, isolated: a read that dies
    convicts that input, and if neither does, the pair itself is recorded as
    failed. Convicted inputs are failures of the job (tiles made
    afterwards do not read them); the pieces of a split tile are written under
    ``_kalvane/pieces`` and joined into the tile's file once all are done.
    """

    def __init__(self, job, a_items, b_items, same, output, base_meta, options):
        self.job, self.a_items, self.b_items, self.same = job, a_items, b_items, same
        self.output, self.base_meta, self.options = output, base_meta, options
        self.piece_dir = side_path(output, "pieces")
        self.killed: Dict[Tuple[str, int], str] = {}  # (side, index) -> why
        self.split: Dict[tuple, dict] = {}  # tile -> {"left", "parts", "verdicts", "probes"}
        self.failed_pairs: List[tuple] = []
        self.on_tile = None

    # -- tasks

    def _block(self, side: str, rng: Tuple[int, int]) -> Block:
        items = self.a_items if side == "a" else self.b_items
        lo, hi = rng
        chunk = list(items[lo:hi])
        gone = tuple(k for k in range(lo, hi) if (side, k) in self.killed)
        for k in gone:
            it = chunk[k - lo]
            chunk[k - lo] = _KilledInput(it.id, it.source, self.killed[(side, k)])
        return Block((self.job, side, lo, hi) + (("without",) + gone if gone else ()), lo, chunk)

    def _b_side(self) -> str:
        return "a" if self.same else "b"

    def task(self, tile, a_rng, b_rng, path) -> Task:
        t = Tile(self._block("a", a_rng), self._block(self._b_side(), b_rng), self.same, path,
                 dict(self.base_meta, tile=list(tile)), self.options)
        return Task(("tile", tile, a_rng, b_rng, path), _tm_tile, (t,))

    def _piece(self, tile, a_rng, b_rng) -> Task:
        os.makedirs(self.piece_dir, exist_ok=True)
        name = f"tile-{tile[0]:05d}-{tile[1]:05d}-{a_rng[0]}-{a_rng[1]}-{b_rng[0]}-{b_rng[1]}.parquet"
        return self.task(tile, a_rng, b_rng, os.path.join(self.piece_dir, name))

    def _probe(self, tile, side, k, pair) -> Task:
        items = self.a_items if side == "a" else self.b_items
        # read in a child process: a _ChildDied when the read kills it
        return _isolate(Task(("probe", tile, side, k, pair), _read_probe, (items[k],)))

    # -- results

    def on_result(self, tag, result) -> List[Task]:
        kind, tile = tag[0], tag[1]
        state = self.split.get(tile)
        if kind == "probe":
            state["left"] -= 1
            if isinstance(result, _ChildDied):
                self.killed.setdefault((tag[2], tag[3]), _died_text(result.how, "reading it"))
            self._probe_done(tile, tag[2], tag[3], tag[4])
            return []
        if state is None:  # a whole tile, done at the first try
            self.on_tile(tile, result)
            return []
        state["left"] -= 1
        if isinstance(result, _ChildDied):  # an isolated one-input or one-pair tile died
            return self._convict(tile, tag[2], tag[3], _died_text(result.how, "reading it"),
                                 _died_text(result.how, "aligning it"))
        state["parts"].append(("file", tag[4], result))
        self._finish(tile)
        return []

    def _convict(self, tile, a_rng, b_rng, why_read: str, why_align: str) -> List[Task]:
        """A one-input tile kills: its input is convicted. A one-pair tile kills:
        each of its inputs is read alone to tell which, if any, is to blame."""
        state = self.split[tile]
        if self.same and a_rng == b_rng:
            self.killed.setdefault(("a", a_rng[0]), why_read)
            self._record_unit(tile, a_rng[0], None)
            self._finish(tile)
            return []
        pair = (a_rng[0], b_rng[0])
        state["probes"][pair] = {"left": 2, "why": why_align}
        state["left"] += 2
        return [self._probe(tile, "a", pair[0], pair), self._probe(tile, self._b_side(), pair[1], pair)]

    def on_killed(self, task, exc) -> List[Task]:
        tag = task.tag
        kind, tile = tag[0], tag[1]
        state = self.split.setdefault(tile, {"left": 1, "parts": [], "verdicts": {}, "probes": {}})
        state["left"] -= 1
        if kind == "probe":  # an isolated read lost with its worker to another task
            _, _, side, k, pair = tag
            key = ("probe", side, k)
            v = state["verdicts"][key] = state["verdicts"].get(key, 0) + 1
            if (side, k) in self.killed:  # convicted meanwhile by another piece
                self._probe_done(tile, side, k, pair)
                return []
            if v < _ISOLATED_TRIES:
                state["left"] += 1
                return [task]
            self.killed.setdefault((side, k), _killed_text(exc, v, "reading it"))
            self._probe_done(tile, side, k, pair)
            return []
        _, _, a_rng, b_rng, _ = tag
        # inputs convicted since this task was made: the same piece without them
        t = task.args[-1]
        if t.a.key != self._block("a", a_rng).key or t.b.key != self._block(self._b_side(), b_rng).key:
            state["left"] += 1
            return [self._piece(tile, a_rng, b_rng)]
        na, nb = a_rng[1] - a_rng[0], b_rng[1] - b_rng[0]
        diagonal = self.same and a_rng == b_rng
        if (diagonal and na == 1) or (not diagonal and na == 1 and nb == 1):
            # one input or one pair: run it again isolated, where only its own
            # death is a verdict (an isolated run lost to another task's worker
            # death is retried, and after _ISOLATED_TRIES blamed all the same)
            key = (a_rng, b_rng)
            v = state["verdicts"].get(key, 0)
            if v < _ISOLATED_TRIES:
                state["verdicts"][key] = v + 1
                state["left"] += 1
                return [_isolate(task)]
            return self._convict(tile, a_rng, b_rng, _killed_text(exc, v, "reading it"),
                                 _killed_text(exc, v, "aligning it"))
        if diagonal:
            mid = (a_rng[0] + a_rng[1]) // 2
            lo, hi = (a_rng[0], mid), (mid, a_rng[1])
            parts = [(lo, lo), (lo, hi), (hi, hi)]
        elif na >= nb:
            mid = (a_rng[0] + a_rng[1]) // 2
            parts = [((a_rng[0], mid), b_rng), ((mid, a_rng[1]), b_rng)]
        else:
            mid = (b_rng[0] + b_rng[1]) // 2
            parts = [(a_rng, (b_rng[0], mid)), (a_rng, (mid, b_rng[1]))]
        state["left"] += len(parts)
        return [self._piece(tile, a, b) for a, b in parts]

    def _probe_done(self, tile, side, k, pair) -> None:
        state = self.split[tile]
        probe = state["probes"][pair]
        probe["left"] -= 1
        if probe["left"] > 0:
            return
        del state["probes"][pair]
        i, j = pair
        a_gone, b_gone = ("a", i) in self.killed, (self._b_side(), j) in self.killed
        if a_gone or b_gone:
            self._record_unit(tile, i if a_gone else None, j if b_gone else None)
        else:
            self.failed_pairs.append((i, j, self.a_items[i].id, self.b_items[j].id, probe["why"]))
            state.setdefault("pairs", []).append(self.failed_pairs[-1])
        self._finish(tile)

    def _record_unit(self, tile, i, j) -> None:
        """Convicted inputs of a piece that is not run again: its part is their
        failure records (a tile's failures list every unreadable input it holds)."""
        ea = [(i, self.a_items[i].id, self.a_items[i].source, self.killed[("a", i)])] if i is not None else []
        eb = [] if j is None else [(j, self.b_items[j].id, self.b_items[j].source, self.killed[(self._b_side(), j)])]
        self.split[tile]["parts"].append(("errors", None, (0, 0, ea, eb)))

    def _finish(self, tile) -> None:
        """Every piece of a split tile is done: one tile file of them all."""
        state = self.split[tile]
        if state["left"] > 0:
            return
        pa, pq = _pa()
        tables, pairs, ea, eb = [], 0, {}, {}
        for how, path, (n, _, errs_a, errs_b) in state["parts"]:
            pairs += n
            for e in errs_a:
                ea[e[0]] = tuple(e)
            for e in errs_b:
                eb[e[0]] = tuple(e)
            if how == "file":
                tables.append(pq.read_table(path).replace_schema_metadata(None))
        table = pa.concat_tables(tables) if tables else _empty_tile_table()
        table = table.sort_by([("i", "ascending"), ("j", "ascending")])
        errors_a = sorted(ea.values())
        errors_b = sorted(eb.values())
        failed_pairs = sorted(state.get("pairs", []))
        meta = dict(self.base_meta, tile=list(tile), version=FORMAT_VERSION, failed_a=errors_a,
                    failed_b=errors_b, failed_pairs=failed_pairs)
        final = os.path.join(self.output, _tile_name(*tile))
        _write_atomic(table.replace_schema_metadata({_META_KEY: json.dumps(meta).encode()}), final)
        for how, path, _ in state["parts"]:
            if how == "file" and path != final:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
        del self.split[tile]
        self.on_tile(tile, (pairs, table.num_rows, errors_a, errors_b))

    def clean_pieces(self) -> None:
        """Pieces of tiles an interrupted run did not finish."""
        if os.path.isdir(self.piece_dir):
            for name in os.listdir(self.piece_dir):
                if name.startswith("tile-"):
                    try:
                        os.unlink(os.path.join(self.piece_dir, name))
                    except FileNotFoundError:
                        pass


def _empty_tile_table():
    pa, _ = _pa()
    return pa.table({
        "i": pa.array([], pa.int64()), "j": pa.array([], pa.int64()),
        "id_i": pa.array([], pa.string()), "id_j": pa.array([], pa.string()),
        "tm_score_norm1": pa.array([], pa.float32()), "tm_score_norm2": pa.array([], pa.float32()),
        "n_aligned": pa.array([], pa.int32()),
    })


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


_sketch_cache = LRUCache(8)


def _largest_row_group(path: str) -> int:
    _, pq = _pa()
    md = pq.ParquetFile(path).metadata
    return max((md.row_group(g).num_rows for g in range(md.num_row_groups)), default=0)


def _copy_in_blocks(src: str, dst: str, block: int) -> None:
    """The rows of ``src`` with an accession (accession and hashes_list only),
    in row groups of ``block`` rows, streamed: memory holds about two blocks."""
    pa, pq = _pa()
    f = pq.ParquetFile(src)
    tmp = os.path.join(os.path.dirname(dst), f".{os.path.basename(dst)}.{os.getpid()}.tmp")
    pending = []
    held = 0
    writer = None
    try:
        for batch in f.iter_batches(batch_size=max(1024, block), columns=["accession", "hashes_list"]):
            t = pa.Table.from_batches([batch])
            t = t.filter(t.column("accession").is_valid())
            if writer is None:
                writer = pq.ParquetWriter(tmp, t.schema, compression="zstd", compression_level=1)
            pending.append(t)
            held += len(t)
            while held >= block:
                whole = pa.concat_tables(pending)
                writer.write_table(whole.slice(0, block), row_group_size=block)
                rest = whole.slice(block)
                pending, held = [rest], len(rest)
        if writer is None:
            writer = pq.ParquetWriter(tmp, pq.read_schema(src), compression="zstd")
        if held:
            writer.write_table(pa.concat_tables(pending), row_group_size=block)
        writer.close()
        writer = None
        os.replace(tmp, dst)
    finally:
        if writer is not None:
            writer.close()
        if os.path.exists(tmp):
            os.unlink(tmp)


def _sketch_block(parquet_path: str, block: Block):
    return _sketch_cache.get_or_make(block.key, lambda: _sketch_rows(parquet_path, block.items))


def _jaccard_tile(tile: Tile):
    pa, pq = _pa()
    opts = tile.options
    parquet_path, metric, max_distance = opts["sketches"], opts["metric"], opts["max_distance"]
    a_start, b_start = tile.a.start, tile.b.start
    ta = _sketch_block(parquet_path, tile.a)
    same = tile.a.key == tile.b.key
    table = ta if same else pa.concat_tables([ta, _sketch_block(parquet_path, tile.b)])
    na = len(tile.a.items)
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
        {_META_KEY: json.dumps(dict(tile.meta, version=FORMAT_VERSION)).encode()}
    )
    _write_atomic(out, tile.path)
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

    ``_kalvane/accessions.parquet`` in ``output`` maps the index to the accession. Complete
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
    blocks = [Block.of(job, "s", s, valid[s:s + block]) for s in range(0, n, block)]

    # Fail fast, before the cluster is busy, on what the native loader rejects
    # (column types, missing columns): load the first few rows here.
    if n:
        with tempfile.TemporaryDirectory(prefix="kalvane-jac-") as d:
            probe = os.path.join(d, "probe.parquet")
            pq.write_table(_sketch_rows(sketch_parquet, valid[:2]), probe)
            _kalvaner.jaccard_distance_matrix(probe, None, metric)

    base_meta = {"job": "jaccard_all", "digest": digest, "params": params}
    with DirectoryClaim(output):
        check_job(output, base_meta)
        _clean_temporaries(output)
        existing = _claim_existing(output)
        plan = [(ai, bi) for ai in range(len(blocks)) for bi in range(ai, len(blocks))]
        todo = [(ai, bi) for ai, bi in plan if _tile_name(ai, bi) not in existing]
        source = sketch_parquet
        if todo and _largest_row_group(sketch_parquet) > block:
            # Parquet reads whole row groups: give each block its own, so that a
            # tile reads its rows and not the file
            source = side_path(output, "sketches.parquet")
            if not os.path.exists(source):
                _copy_in_blocks(sketch_parquet, source, block)
            blocks = [Block.of(job, "s", b.start, np.arange(b.start, b.start + len(b.items))) for b in blocks]
        options = {"sketches": source, "metric": metric, "max_distance": max_distance}

        def tiles():
            for ai, bi in todo:
                tile = Tile(blocks[ai], blocks[bi], ai == bi, os.path.join(output, _tile_name(ai, bi)),
                            dict(base_meta, tile=[ai, bi]), options)
                yield Task((ai, bi), _jaccard_tile, (tile,))

        kept = {"n": 0}

        def done(_, count):
            kept["n"] += count

        _Runner(client, progress, "jaccard_all").run(tiles(), len(todo), done)
        _clean_temporaries(output)
        _write_atomic(pa.table({"index": pa.array(np.arange(n), pa.int64()), "accession": accessions}),
                      side_path(output, "accessions.parquet"))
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

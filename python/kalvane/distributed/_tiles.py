"""What every distributed job shares: the tasks' records, running them on a
client (or in this process), writing their files atomically, the workers'
caches, and one live job per output directory."""

from __future__ import annotations

import glob
import hashlib
import json
import os
import socket
import sys
import threading
import time
import uuid
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from ._columns import _pa

# Side tables and the job's bookkeeping live in this subfolder, so that a reader
# globbing the data files of an output directory never meets them.
SIDE_DIR = "_kalvane"
_LEGACY_SIDE_FILES = {"_job.json": "job.json", "_manifest.parquet": "manifest.parquet",
                      "_failures.parquet": "failures.parquet", "_accessions.parquet": "accessions.parquet"}


def side_path(output: str, name: str) -> str:
    return os.path.join(output, SIDE_DIR, name)


def _digest(strings: Iterable[str]) -> str:
    """sha256 of the strings, each followed by a NUL byte."""
    strings = list(strings)
    if not strings:
        return hashlib.sha256().hexdigest()
    return hashlib.sha256(("\0".join(strings) + "\0").encode("utf-8", "surrogatepass")).hexdigest()


# ------------------------------------------------------------------ task records


@dataclass(frozen=True)
class Block:
    """A run of consecutive inputs: ``key`` names its content for the workers'
    caches (the job's digest, the input set and the bounds), ``start`` is the
    index of its first input, ``items`` the inputs (or row numbers) themselves."""
    key: tuple
    start: int
    items: Sequence

    @staticmethod
    def of(job: str, side: str, start: int, items: Sequence) -> "Block":
        return Block((job, side, start, start + len(items)), start, items)


@dataclass(frozen=True)
class Tile:
    """One all-pairs task: the pairs of block ``a`` x block ``b`` (i < j when
    ``same``), written to ``path``; ``options`` are the job's scoring options."""
    a: Block
    b: Block
    same: bool
    path: str
    meta: dict
    options: dict = field(default_factory=dict)


# ------------------------------------------------------------------ worker caches


class LRUCache:
    """A small thread-safe least-recently-used map, emptied in a forked child."""

    def __init__(self, size: int):
        self.size = size
        self._data: "OrderedDict[Any, Any]" = OrderedDict()
        self._lock = threading.Lock()
        self._pid = os.getpid()

    def _check_fork(self):
        if self._pid != os.getpid():
            self._data = OrderedDict()
            self._lock = threading.Lock()
            self._pid = os.getpid()

    def get(self, key):
        self._check_fork()
        with self._lock:
            hit = self._data.get(key)
            if hit is not None:
                self._data.move_to_end(key)
            return hit

    def put(self, key, value):
        self._check_fork()
        with self._lock:
            self._data[key] = value
            self._data.move_to_end(key)
            while len(self._data) > self.size:
                self._data.popitem(last=False)
        return value

    def get_or_make(self, key, make: Callable[[], Any]):
        hit = self.get(key)
        return hit if hit is not None else self.put(key, make())

    def clear(self):
        with self._lock:
            self._data.clear()


# ------------------------------------------------------------------ files


def _tmp_name(path: str) -> str:
    d, name = os.path.split(path)
    return os.path.join(d, f".{name}.{uuid.uuid4().hex}.tmp")


def _write_atomic(table, path: str, **options) -> None:
    """Write to a hidden name unique to this attempt, then rename into place."""
    _, pq = _pa()
    tmp = _tmp_name(path)
    options = dict({"compression": "zstd", "compression_level": 1}, **options)
    try:
        pq.write_table(table, tmp, **options)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _write_text_atomic(text: str, path: str) -> None:
    tmp = _tmp_name(path)
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(tmp, path)


def _clean_temporaries(output_dir: str) -> None:
    """Temporaries of killed writers: hidden ``.NAME.HEX.tmp`` files, and the
    ``NAME.HEX.tmp`` files that earlier versions left beside their results."""
    pattern = [os.path.join(output_dir, ".*.tmp"), os.path.join(output_dir, SIDE_DIR, ".*.tmp"),
               os.path.join(output_dir, SIDE_DIR, "pieces", ".*.tmp"), os.path.join(output_dir, "*.parquet.*.tmp")]
    for p in pattern:
        for tmp in glob.glob(p):
            try:
                os.unlink(tmp)
            except OSError:
                pass


# ------------------------------------------------------------------ claiming a directory


class DirectoryClaim:
    """The output directory held by one live job.

    ``_kalvane/lock`` is created exclusively (so of two jobs starting at once
    exactly one gets it) and names its holder; the holder touches it every
    ``HEARTBEAT`` seconds. A lock is stale, and taken over, when its process is
    gone (same host) or it has not been touched for ``STALE_AFTER`` seconds.
    """

    HEARTBEAT = 30.0
    STALE_AFTER = 180.0

    def __init__(self, output: str):
        self.output = output
        self.path = side_path(output, "lock")
        self.token = uuid.uuid4().hex
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def acquire(self) -> "DirectoryClaim":
        os.makedirs(os.path.join(self.output, SIDE_DIR), exist_ok=True)
        _migrate_legacy(self.output)
        holder = {"host": socket.gethostname(), "pid": os.getpid(), "token": self.token,
                  "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
        for _ in range(5):
            try:
                fd = os.open(self.path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            except FileExistsError:
                other = self._holder()
                if other is not None and self._alive(other):
                    raise ValueError(
                        f"{self.output} is in use by another live job (pid {other.get('pid')} on "
                        f"{other.get('host')}, started {other.get('started')}); wait for it to end "
                        "or write to another directory")
                aside = f"{self.path}.{uuid.uuid4().hex}.stale"
                try:
                    os.rename(self.path, aside)  # only one of several takers succeeds
                    os.unlink(aside)
                except FileNotFoundError:
                    pass
                continue
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                json.dump(holder, fh)
            self._thread = threading.Thread(target=self._beat, name="kalvane-claim", daemon=True)
            self._thread.start()
            return self
        raise ValueError(f"cannot claim {self.output}: its lock keeps changing hands")

    def _holder(self) -> Optional[dict]:
        try:
            with open(self.path, "r", encoding="utf-8") as fh:
                got = json.load(fh)
            got["_mtime"] = os.stat(self.path).st_mtime
            return got
        except FileNotFoundError:
            return None
        except (OSError, ValueError):
            # being written right now, or damaged: live while it is fresh
            try:
                return {"_mtime": os.stat(self.path).st_mtime}
            except OSError:
                return None

    def _alive(self, other: dict) -> bool:
        if other.get("host") == socket.gethostname() and isinstance(other.get("pid"), int):
            try:
                os.kill(other["pid"], 0)
            except ProcessLookupError:
                return False
            except PermissionError:
                return True
            return True
        return time.time() - other.get("_mtime", 0) < self.STALE_AFTER

    def _beat(self):
        while not self._stop.wait(self.HEARTBEAT):
            try:
                os.utime(self.path)
            except OSError:
                pass

    def release(self) -> None:
        self._stop.set()
        other = self._holder()
        if other is not None and other.get("token") == self.token:
            try:
                os.unlink(self.path)
            except OSError:
                pass

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def _migrate_legacy(output: str) -> None:
    """Side files of directories written before they moved into _kalvane/."""
    for old, new in _LEGACY_SIDE_FILES.items():
        src = os.path.join(output, old)
        if os.path.exists(src) and not os.path.exists(side_path(output, new)):
            os.replace(src, side_path(output, new))


def read_job(output: str) -> Optional[dict]:
    path = side_path(output, "job.json")
    if not os.path.exists(path):
        return None
    with open(path, "r", encoding="utf-8") as fh:
        return json.load(fh)


def write_job(output: str, job: dict) -> None:
    _write_text_atomic(json.dumps(job), side_path(output, "job.json"))


def check_job(output: str, job: dict, keys=("job", "digest", "params")) -> None:
    """Refuse a directory that holds results of another job; record ``job`` in
    one that holds none."""
    got = read_job(output)
    if got is None:
        write_job(output, job)
        return
    for k in keys:
        if got.get(k) != job.get(k):
            raise ValueError(
                f"{output} holds results of a different job ({k} differs); use an empty output "
                "directory or the same arguments as the run that wrote it"
            )


# ------------------------------------------------------------------ running tasks


class Task:
    """fn(*args) as one unit of work; ``tag`` is the caller's name for it."""

    __slots__ = ("tag", "fn", "args")

    def __init__(self, tag, fn: Callable, args: tuple):
        self.tag, self.fn, self.args = tag, fn, args


class _Runner:
    """Runs tasks on a Dask client (the one given, never an implicit default) or
    in this process, with a bounded number in flight and a progress bar.

    ``retries`` re-runs a task that raised on its worker. A task whose workers
    died (``KilledWorker``: the scheduler gave up after its allowed failures) is
    passed to ``on_killed``, which returns the tasks to run instead (or raises).
    ``on_result`` may return tasks to run next as well.
    """

    def __init__(self, client, progress: bool, desc: str, retries: int = 0):
        self.client = client
        self.progress = progress
        self.desc = desc
        self.retries = retries

    def run(self, tasks: Iterable[Task], total: int, on_result: Callable[[Any, Any], None],
            on_killed: Optional[Callable[[Task, BaseException], List[Task]]] = None) -> None:
        if total <= 0:
            return
        bar = self._bar(total)
        try:
            if self.client is None:
                pending: List[Task] = []
                for t in tasks:
                    pending.append(t)
                    while pending:
                        t = pending.pop()
                        more = on_result(t.tag, t.fn(*t.args))
                        pending.extend(reversed(more or ()))
                        if bar is not None:
                            bar.update(1)
                return
            self._run_on_client(iter(tasks), on_result, on_killed, bar)
        finally:
            if bar is not None:
                bar.close()

    def _run_on_client(self, tasks, on_result, on_killed, bar) -> None:
        from distributed import as_completed
        from distributed.scheduler import KilledWorker

        client = self.client
        # A bounded number of tasks in flight: an all-against-all job can have
        # millions of tiles, more than a scheduler should hold at once.
        threads = sum(client.nthreads().values()) if hasattr(client, "nthreads") else 1
        limit = max(1000, 8 * threads)
        run_id = uuid.uuid4().hex[:12]
        counter = iter(range(1 << 62))
        extra: List[Task] = []
        futures: Dict[Any, Task] = {}
        queue = as_completed(loop=client.loop)

        def submit_next() -> bool:
            t = extra.pop() if extra else next(tasks, None)
            if t is None:
                return False
            fut = client.submit(t.fn, *t.args, key=f"kalvane-{self.desc}-{run_id}-{next(counter)}",
                                pure=False, retries=self.retries)
            futures[fut] = t
            queue.add(fut)
            return True

        try:
            for _ in range(limit):
                if not submit_next():
                    break
            for fut in queue:
                t = futures.pop(fut)
                try:
                    result = fut.result()
                except KilledWorker as exc:
                    fut.release()
                    if on_killed is None:
                        raise
                    more = on_killed(t, exc)
                    extra.extend(reversed(more))
                    if bar is not None and more:
                        bar.total += len(more) - 1
                        bar.refresh()
                    for _ in range(len(more) or 1):
                        if not submit_next():
                            break
                    continue
                fut.release()
                more = on_result(t.tag, result) or []
                extra.extend(reversed(more))
                if bar is not None:
                    bar.total += len(more)
                    bar.update(1)
                for _ in range(len(more) + 1):
                    if not submit_next():
                        break
        finally:
            if futures:
                client.cancel(list(futures))

    def _bar(self, total: int):
        if not self.progress:
            return None
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return _TextBar(total, self.desc)
        return tqdm(total=total, desc=self.desc, unit="task")


def _killed_text(exc, verdicts: int, doing: str = "reading it") -> str:
    worker = getattr(exc, "last_worker", None)
    limit = getattr(worker, "memory_limit", None)
    tries = getattr(exc, "allowed_failures", None)
    parts = []
    if tries is not None:
        parts.append(f"{verdicts * (tries + 1)} worker processes died while {doing}")
    if limit:
        parts.append(f"worker memory limit {limit / 2**20:.0f} MiB")
    return "killed its worker" + (f" ({'; '.join(parts)})" if parts else "") + \
        "; it likely needs more memory than a worker has"


# A unit of work (one input, one pair) given up with its worker is run again
# isolated, in a child process of a worker: the child's death is a verdict on
# that unit alone. Isolated runs lost to other tasks' worker deaths are retried
# this many times before the unit is blamed all the same.
_ISOLATED_TRIES = 3


class _ChildDied:
    """The result of an isolated task whose child process died; ``how`` says how."""

    __slots__ = ("how",)

    def __init__(self, how: str):
        self.how = how

    def __reduce__(self):
        return (_ChildDied, (self.how,))


def _isolated(fn, *args):
    """fn(*args) in a child process forked from this one. A child killed by a
    signal (the kernel's out-of-memory killer, a crash) or exiting without an
    answer gives a _ChildDied instead of taking the worker with it; an exception
    in the child is raised here."""
    if not hasattr(os, "fork"):
        return fn(*args)
    import pickle

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: answer through the pipe, never return into the worker
        code = 70
        try:
            os.close(r)
            try:
                out = ("ok", fn(*args))
            except BaseException as exc:  # raised in the parent
                out = ("error", exc)
            try:
                data = pickle.dumps(out, protocol=pickle.HIGHEST_PROTOCOL)
            except Exception:
                data = pickle.dumps(("error", RuntimeError(f"{type(out[1]).__name__}: {out[1]}")))
            with os.fdopen(w, "wb") as fh:
                fh.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    try:
        with os.fdopen(r, "rb") as fh:
            data = fh.read()
    finally:
        _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return _ChildDied(f"signal {os.WTERMSIG(status)}")
    if not data or os.waitstatus_to_exitcode(status) != 0:
        return _ChildDied(f"exit status {os.waitstatus_to_exitcode(status)}")
    kind, value = pickle.loads(data)
    if kind == "error":
        raise value
    return value


def _isolate(task: "Task") -> "Task":
    """The same task, to be run isolated."""
    if task.fn is _isolated:
        return task
    return Task(task.tag, _isolated, (task.fn,) + tuple(task.args))


def _died_text(how: str, doing: str = "reading it") -> str:
    if how == "signal 9":
        return (f"killed its worker (the process {doing} alone was killed: {how}); "
                "it likely needs more memory than a worker has")
    return f"killed its worker (the process {doing} alone died: {how})"


class _TextBar:
    def __init__(self, total, desc):
        self.total, self.done, self.desc = total, 0, desc

    def update(self, n):
        self.done += n
        self.refresh()

    def refresh(self):
        print(f"\r{self.desc}: {self.done}/{self.total} tasks", end="", file=sys.stderr, flush=True)

    def close(self):
        print(file=sys.stderr)

"""Result dicts as Arrow columns and back.

Each key of a result dict becomes one column of the shard. Its kind decides the
Arrow type:
  nd:<dtype>   NumPy array: flat large_list of <dtype> plus a "<key>.shape" column
  list:<t>     list of str / int / float / bool
  <t>          scalar str / int / float / bool
  none         every value is None
  json         anything else, as tagged JSON that rebuilds arrays, tuples and dicts
The "keys" column lists the keys each row had, so an absent key and a None value
stay distinct. Kinds are chosen from the values a shard holds and then merged over
the shards of a job, so that every shard of it has the same schema.
"""

from __future__ import annotations

import base64
import json
from typing import Dict, Iterable, List, Optional, Sequence

import numpy as np

from .. import _native

FORMAT_VERSION = 1
_META_KEY = b"kalvane.distributed"


def _pa():
    import pyarrow as pa
    import pyarrow.parquet as pq

    return pa, pq


_ND_DTYPES = {
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64",
}
_RESERVED = {"id", "source", "status", "warning", "keys"}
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


# little-endian (or byte-sized) dtypes stored as arrays; any other goes to JSON
_ND_KINDS = {np.dtype(n).newbyteorder("<"): f"nd:{n}" for n in _ND_DTYPES}


def _kind(v) -> str:
    if v is None:
        return "none"
    if type(v) is np.ndarray:
        return _ND_KINDS.get(v.dtype, "json")
    if type(v) is list:
        if not v:
            return "list:"
        if type(v[0]) is str:
            # atom and chain names: joining is a C-speed check that every item is a str
            try:
                "".join(v)
                return "list:str"
            except TypeError:
                return "json"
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


def _string_lists(values: list):
    """A list<string> column of rows of names. Atom names and chain ids run to
    thousands per structure: the buffers are packed in one native call instead of
    converting every name object (pyarrow's own conversion is the fallback)."""
    pa, _ = _pa()
    packed = _native.pack_string_lists(values)
    if packed is None:
        return pa.array(values, pa.list_(pa.string()))
    row_offsets, string_offsets, data, nulls = packed
    strings = pa.StringArray.from_buffers(len(string_offsets) - 1, pa.py_buffer(string_offsets), pa.py_buffer(data))
    return pa.ListArray.from_arrays(pa.array(row_offsets), strings,
                                    mask=None if nulls is None else pa.array(nulls))


def _column_name(key: str) -> str:
    return f"feature.{key}" if key in _RESERVED or key.endswith(".shape") else key


def _rows_to_table(rows: Sequence[tuple], meta: dict, kinds: Optional[Dict[str, str]] = None):
    """rows: (id, source, status, result or None, warning or None) -> Arrow table
    with metadata. ``kinds`` fixes the column kind of keys (in its order, before
    any other key): the layout every shard of one job shares."""
    pa, _ = _pa()
    keys: List[str] = list(kinds or ())
    seen = set(keys)
    for r in rows:
        res = r[3]
        if res:
            for k in res:
                if k not in seen:
                    seen.add(k)
                    keys.append(k)
    columns = {
        "id": pa.array([r[0] for r in rows], pa.string()),
        "source": pa.array([r[1] for r in rows], pa.string()),
        "status": pa.array([r[2] for r in rows], pa.string()),
        "warning": pa.array([r[4] for r in rows], pa.string()),
        "keys": pa.array([list(r[3].keys()) if r[3] is not None else None for r in rows], pa.list_(pa.string())),
    }
    layout = {}
    for key in keys:
        if not isinstance(key, str):
            raise TypeError("result keys must be str")
        values = [r[3].get(key) if r[3] is not None else None for r in rows]
        if kinds is not None and key in kinds:
            kind = kinds[key]
        else:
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
        elif kind == "list:str":
            columns[col] = _string_lists(values)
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
    """Row access to a shard table, or to a slice of one (a row group)."""

    def __init__(self, table, meta: Optional[dict] = None):
        self.meta = _table_meta(table.schema) if meta is None else meta
        self.layout = self.meta["layout"]
        self.ids = table.column("id").to_pylist()
        self.sources = table.column("source").to_pylist()
        self.status = table.column("status").to_pylist()
        names = table.schema.names
        self.warnings = table.column("warning").to_pylist() if "warning" in names else [None] * len(self.ids)
        self.row_keys = table.column("keys").to_pylist()
        self.cols = {}
        for key, entry in self.layout.items():
            kind = entry["kind"]
            col = table.column(entry["column"])
            col = col.chunk(0) if col.num_chunks == 1 else col.combine_chunks()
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

    def rows(self) -> List[tuple]:
        """Every row as it went into _rows_to_table."""
        return [(self.ids[i], self.sources[i], self.status[i],
                 self.row(i) if self.row_keys[i] is not None else None, self.warnings[i])
                for i in range(len(self))]


def _layout_kinds(layout: dict) -> Dict[str, str]:
    return {k: e["kind"] for k, e in layout.items()}


def _job_kinds(layouts: Iterable[dict]) -> Dict[str, str]:
    """The column kinds every shard of a job is written with: each key in order
    of first appearance, its kind merged over the shards that hold it."""
    found: Dict[str, List[str]] = {}
    for layout in layouts:
        for k, e in layout.items():
            found.setdefault(k, []).append(e["kind"])
    return {k: _merge_kinds(v) for k, v in found.items()}


_ROW_GROUP_BYTES = 256 * 1024


def _write_options(table) -> dict:
    """Parquet options of a feature shard: row groups of about _ROW_GROUP_BYTES
    (a random read decodes one group, not the shard), dictionary encoding only for
    text columns (on float arrays it costs time and saves nothing), no column
    statistics (they would only grow the footer), LZ4 compression (a third
    faster to write and to read than zstd, for a quarter more bytes)."""
    pa, _ = _pa()
    n = max(1, table.num_rows)
    per_row = max(1, table.nbytes // n)
    text = [f.name for f in table.schema
            if pa.types.is_string(f.type) or (pa.types.is_list(f.type) and pa.types.is_string(f.type.value_type))]
    return {"row_group_size": max(1, min(n, _ROW_GROUP_BYTES // per_row)), "use_dictionary": text,
            "write_statistics": False, "compression": "lz4"}

"""Parquet access for the native sketch loader, through pyarrow.

Everything here answers one narrow question of the loader (schema facts,
row-group statistics, one decoded column of one row group) and hands Arrow
buffers back as they are. Which row groups and rows get read, the column
checks and the sketch layout are decided by the native loader.
"""

try:
    import pyarrow as pa
    import pyarrow.parquet as pq
except ImportError as exc:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "jaccard_distance_matrix reads Parquet files through pyarrow, which is not "
        "installed; install it with 'pip install kalvane[parquet]' (or 'pip install pyarrow')"
    ) from exc

# pyarrow's own failures: ArrowException subclasses, plus the builtin OSError /
# ValueError types that some of them also derive from.
_READ_ERRORS = (pa.ArrowException, OSError, ValueError)

LIST, LARGE_LIST = 1, 2


class LoadFailure(Exception):
    """A failure of the Parquet machinery: args are (kind, detail), kind being
    "parquet" for reading/decoding and "arrow" for Arrow-level conversions."""


class SketchFile:
    def __init__(self, path):
        try:
            self._file = pq.ParquetFile(path)
            self._meta = self._file.metadata
            self._schema = self._file.schema_arrow
        except _READ_ERRORS as exc:
            raise LoadFailure("parquet", str(exc)) from None

    def leaf_names(self):
        schema = self._file.schema
        return [schema.column(i).name for i in range(len(schema))]

    def column_type(self, name):
        """(present, type name, is utf8, list kind 0/1/2, list of int64)."""
        indices = self._schema.get_all_field_indices(name)
        if not indices:
            return (False, "", False, 0, False)
        t = self._schema.field(indices[0]).type
        utf8 = pa.types.is_string(t) or (
            pa.types.is_dictionary(t) and pa.types.is_string(t.value_type)
        )
        kind = LIST if pa.types.is_list(t) else LARGE_LIST if pa.types.is_large_list(t) else 0
        int64 = bool(kind) and pa.types.is_int64(t.value_type)
        return (True, str(t), utf8, kind, int64)

    def num_row_groups(self):
        return self._meta.num_row_groups

    def row_counts(self):
        meta = self._meta
        return [meta.row_group(g).num_rows for g in range(meta.num_row_groups)]

    def statistics(self, leaf):
        """(min bytes, max bytes) per row group of a leaf column, None where the
        statistics are absent or not byte arrays."""
        out = []
        meta = self._meta
        for g in range(meta.num_row_groups):
            chunk = meta.row_group(g).column(leaf)
            stats = chunk.statistics
            if (
                stats is None
                or not stats.has_min_max
                or chunk.physical_type != "BYTE_ARRAY"
            ):
                out.append(None)
            else:
                out.append((stats.min_raw, stats.max_raw))
        return out

    def _column(self, row_group, name):
        try:
            column = self._file.read_row_group(row_group, columns=[name]).column(0)
        except _READ_ERRORS as exc:
            raise LoadFailure("parquet", str(exc)) from None
        try:
            return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()
        except _READ_ERRORS as exc:
            raise LoadFailure("arrow", str(exc)) from None

    def accessions(self, row_group):
        """(length, offset, validity, offsets, data) of a Utf8 column."""
        arr = self._column(row_group, "accession")
        if pa.types.is_dictionary(arr.type):
            try:
                arr = arr.cast(pa.string())
            except _READ_ERRORS as exc:
                raise LoadFailure("arrow", str(exc)) from None
        validity, offsets, data = arr.buffers()
        return (len(arr), arr.offset, validity, offsets, data)

    def hashes(self, row_group):
        """(length, offset, validity, offsets, large, child offset, child
        validity, child values) of a List/LargeList<Int64> column."""
        arr = self._column(row_group, "hashes_list")
        values = arr.values  # the whole child array; rows index it through offsets
        bufs = arr.buffers()
        child = values.buffers()
        return (
            len(arr),
            arr.offset,
            bufs[0],
            bufs[1],
            pa.types.is_large_list(arr.type),
            values.offset,
            child[0],
            child[1],
        )

"""Record batches from `Dataset.iter_batches` / `Dataset.take` as NumPy arrays."""

from typing import Any

import pyarrow as pa  # type: ignore[import-untyped]
from _brivane_internal import arrow_views

__all__ = ["to_numpy", "payload_to_numpy"]


def payload_to_numpy(column: pa.Array) -> Any:
    """A binary column's payloads without a copy: a 2-D uint8 array (one row
    per payload) when every payload has the same length, else the pair
    (values, offsets), payload i being values[offsets[i]:offsets[i + 1]]."""
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    kind = column.type
    if not (pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or pa.types.is_fixed_size_binary(kind)):
        raise TypeError(f"payloads are a binary column, got {kind}")
    if column.null_count:
        raise ValueError("the payload column holds nulls")
    return _view_to_numpy(arrow_views(*column.__arrow_c_array__()))


def _view_to_numpy(view: Any) -> Any:
    # A buffer from arrow_views as an array; a (values, offsets) pair with
    # offsets counted from the first value.
    import numpy as np

    if type(view) is tuple:
        values, offsets = np.asarray(view[0]), np.asarray(view[1])
        return values, offsets - offsets[0] if offsets[0] else offsets
    return np.asarray(view)


def _column_to_numpy(column: pa.Array, string_arrays: bool = False) -> Any:
    # The columns arrow_views leaves: those with nulls and rarer types.
    import numpy as np

    kind = column.type
    if pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or pa.types.is_fixed_size_binary(kind):
        return payload_to_numpy(column)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        values = column.to_pylist()
        if not string_arrays:
            return values
        array = np.empty(len(values), dtype=object)
        array[:] = values
        return array
    return column.to_numpy(zero_copy_only=False)


def to_numpy(batch: pa.RecordBatch) -> dict[str, Any]:
    """{column name: values} of a record batch: the payload column `data` as
    `payload_to_numpy` gives it (2-D uint8 without a copy when lengths are
    equal, else (values, offsets)), numeric columns as 1-D arrays viewing the
    batch's buffers, booleans as bool arrays, strings as lists of str."""
    return _to_numpy(batch)


def _to_numpy(batch: pa.RecordBatch, string_arrays: bool = False) -> dict[str, Any]:
    # string_arrays: strings as NumPy object arrays instead of lists.
    # One native call views every column; only columns it leaves (nulls,
    # rarer types) go through pyarrow's objects.
    import numpy as np

    out: dict[str, Any] = {}
    views = arrow_views(*batch.__arrow_c_array__())
    for i, (name, view) in enumerate(zip(batch.schema.names, views)):
        kind = type(view)
        if kind is list:
            if string_arrays:
                strings = np.empty(len(view), dtype=object)
                strings[:] = view
                view = strings
            out[name] = view
        elif kind is bytearray:
            out[name] = np.frombuffer(view, dtype=bool)
        elif view is None:
            out[name] = _column_to_numpy(batch.column(i), string_arrays)
        else:
            out[name] = _view_to_numpy(view)
    return out

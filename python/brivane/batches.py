"""Record batches from `Dataset.iter_batches` / `Dataset.take` as NumPy arrays."""

from typing import Any

import pyarrow as pa  # type: ignore[import-untyped]

__all__ = ["to_numpy", "payload_to_numpy"]


def payload_to_numpy(column: pa.Array) -> Any:
    """A binary column's payloads without a copy: a 2-D uint8 array (one row
    per payload) when every payload has the same length, else the pair
    (values, offsets), payload i being values[offsets[i]:offsets[i + 1]]."""
    import numpy as np

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    n = len(column)
    if pa.types.is_fixed_size_binary(column.type):
        width = column.type.byte_width
        values = np.frombuffer(column.buffers()[1], dtype=np.uint8)
        return values[column.offset * width : (column.offset + n) * width].reshape(n, width)
    if not (pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type)):
        raise TypeError(f"payloads are a binary column, got {column.type}")
    if column.null_count:
        raise ValueError("the payload column holds nulls")
    _, offset_buffer, value_buffer = column.buffers()
    offset_type = np.int64 if pa.types.is_large_binary(column.type) else np.int32
    offsets: Any = np.frombuffer(offset_buffer, dtype=offset_type, count=n + 1, offset=column.offset * offset_type().itemsize)
    values = (
        np.frombuffer(value_buffer, dtype=np.uint8) if value_buffer is not None and value_buffer.size
        else np.empty(0, dtype=np.uint8)
    )
    first, last = int(offsets[0]), int(offsets[-1])
    values = values[first:last]
    total = last - first
    if n == 0:
        return values.reshape(0, 0)
    width = total // n
    if width * n == total and (n == 1 or bool(((offsets[1:] - offsets[:-1]) == width).all())):
        return values.reshape(n, width)
    return values, offsets - first if first else offsets


def _numeric_view(column: pa.Array) -> Any:
    """A numeric column without nulls as a NumPy array over its buffer (no
    copy), or None for other columns. Built here rather than by
    `Array.to_numpy`, whose first call imports pandas when it is installed
    (a fifth of a second, more than a whole epoch of small batches)."""
    import numpy as np

    kind = column.type
    if column.null_count or not (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        return None
    width = kind.bit_width // 8
    code = "f" if pa.types.is_floating(kind) else "i" if pa.types.is_signed_integer(kind) else "u"
    return np.frombuffer(column.buffers()[1], dtype=np.dtype(f"<{code}{width}"), count=len(column), offset=column.offset * width)


def _column_to_numpy(column: pa.Array, string_arrays: bool = False) -> Any:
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
    view = _numeric_view(column)
    if view is not None:
        return view
    if pa.types.is_boolean(kind) and not column.null_count:
        bits = np.frombuffer(column.buffers()[1], dtype=np.uint8)
        return np.unpackbits(bits, bitorder="little", count=column.offset + len(column))[column.offset :].astype(bool)
    return column.to_numpy(zero_copy_only=False)


def to_numpy(batch: pa.RecordBatch) -> dict[str, Any]:
    """{column name: values} of a record batch: the payload column `data` as
    `payload_to_numpy` gives it (2-D uint8 without a copy when lengths are
    equal, else (values, offsets)), numeric columns as 1-D arrays viewing the
    batch's buffers, booleans as bool arrays, strings as lists of str."""
    return _to_numpy(batch)


def _to_numpy(batch: pa.RecordBatch, string_arrays: bool = False) -> dict[str, Any]:
    # string_arrays: strings as NumPy object arrays instead of lists.
    return {name: _column_to_numpy(column, string_arrays) for name, column in zip(batch.schema.names, batch.columns)}

"""What checkpoints of the reader record to recognise their data: digests of
the caches and of the active table, and the name of the sampling mode."""

import hashlib

import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]

from .manifest import CacheInfo

# Version of the state dicts of brivane.Dataset and brivane.torch.
STATE_VERSION = 1
U64 = 1 << 64


def cache_fingerprint(info: CacheInfo) -> str:
    """SHA-256 (hex) of what a cache's manifest records: its source name, its
    sample count and the digests of its metadata table, index and shards. The
    same digest as `CachedDataset._manifest_digests()` gives for an opened cache."""
    digest = hashlib.sha256()
    lines = ["brivane-cache-fingerprint-1", info.source_name, str(info.sample_count)]
    lines += [info.metadata_sha256, info.index_sha256, *(shard.sha256 for shard in info.shards)]
    for line in lines:
        digest.update(line.encode() + b"\n")
    return digest.hexdigest()


def table_fingerprint(table: pa.Table | pa.RecordBatch) -> str:
    """SHA-256 (hex) of what an active table decides about sampling: its
    `cache_id`, `sample_id` and `weight` columns, row by row. Metadata columns
    and the table's chunking do not count."""
    digest = hashlib.sha256(b"brivane-table-1\n")
    digest.update(table.num_rows.to_bytes(8, "little"))
    for name, kind in (("cache_id", pa.uint64()), ("sample_id", pa.uint64()), ("weight", pa.float64())):
        column = pc.cast(table.column(name), kind)
        array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
        if array.null_count:
            raise ValueError(f"column {name!r} of the active table holds nulls")
        width = kind.byte_width
        data = array.buffers()[1]
        if data is not None:
            digest.update(memoryview(data)[array.offset * width : (array.offset + len(array)) * width])
    return digest.hexdigest()


def sampling_mode(shuffle: bool, replacement: bool) -> str:
    """The name a state dict gives the sampling mode."""
    if not shuffle:
        return "sequential"
    return "shuffle" if replacement else "permutation"


def describe_table(digest: object) -> str:
    return "the caches' full table" if digest is None else f"table {str(digest)[:12]}"


def check_u64(state: dict, key: str) -> int:  # type: ignore[type-arg]
    """state[key] as a u64, or ValueError naming the key."""
    if key not in state:
        raise ValueError(f"the state lacks {key!r}")
    value = state[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < U64:
        raise ValueError(f"the state's {key} must be an int in [0, 2**64), got {value!r}")
    return value

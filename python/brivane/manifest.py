"""What a cache holds, read from its manifest.json without opening the cache."""

import os
from dataclasses import dataclass, field
from typing import Any

import _brivane_internal

from ._typing import StrPath
from .cache_dirs import INDEX_FILE, MANIFEST_FILE, METADATA_FILE

__all__ = ["MetadataField", "ShardInfo", "CacheInfo", "read_cache_info"]


@dataclass(frozen=True)
class MetadataField:
    name: str
    kind: str  # "bool", "int", "float" or "string"


@dataclass(frozen=True)
class ShardInfo:
    name: str
    byte_len: int
    uncompressed_byte_len: int
    algo: str
    ratio: float
    sha256: str


@dataclass(frozen=True)
class CacheInfo:
    path: str
    format_version: int
    source_name: str
    sample_count: int
    schema: tuple[MetadataField, ...]
    shards: tuple[ShardInfo, ...]
    metadata_sha256: str
    index_sha256: str
    # Sizes of the cache's files when they are not local (a cache on object storage).
    remote_sizes: dict[str, int] | None = field(default=None, compare=False, repr=False)

    @property
    def stored_bytes(self) -> int:
        """Bytes of all shard files (payloads as stored, with record framing)."""
        return sum(shard.byte_len for shard in self.shards)

    @property
    def data_bytes(self) -> int:
        """Bytes of all payloads before compression."""
        return sum(shard.uncompressed_byte_len for shard in self.shards)

    def file_size(self, name: str) -> int | None:
        """Size of a file of the cache directory, None if it cannot be read."""
        if self.remote_sizes is not None:
            return self.remote_sizes.get(name)
        try:
            return os.stat(os.path.join(self.path, name)).st_size
        except OSError:
            return None


def _cache_info(directory: str, doc: dict[str, Any]) -> CacheInfo:
    return CacheInfo(
        path=directory,
        format_version=doc["format_version"],
        source_name=doc["source_name"],
        sample_count=doc["sample_count"],
        schema=tuple(MetadataField(name, kind) for name, kind in doc["metadata_schema"]),
        shards=tuple(ShardInfo(**shard) for shard in doc["shards"]),
        metadata_sha256=doc["metadata_sha256"],
        index_sha256=doc["index_sha256"],
    )


def read_cache_info(path: StrPath, *, storage_options: Any = None) -> CacheInfo:
    """Reads a cache directory's manifest. Raises ValueError when `path` is not
    a cache or its manifest is malformed; nothing else of the cache is checked
    (use `open_dataset(..., validate=True)` for that). `path` may be a URI on
    object storage (with `storage_options` as for `open_dataset`)."""
    from .remote import RemoteLocation, is_remote, read_remote_manifest, remote_file_sizes

    if isinstance(path, str) and is_remote(path):
        location = RemoteLocation.parse(path, storage_options)
        data, _ = read_remote_manifest(location)
        info = parse_cache_info(location.shown, data)
        object.__setattr__(info, "remote_sizes", remote_file_sizes(location, (INDEX_FILE, METADATA_FILE)))
        return info
    directory = os.fspath(path)
    manifest_path = os.path.join(directory, MANIFEST_FILE)
    if not os.path.lexists(manifest_path):
        if os.path.exists(directory) and not os.path.isdir(directory):
            raise ValueError(f"not a cache directory: {directory}")
        raise ValueError(f"not a cache directory (no {MANIFEST_FILE}): {directory}")
    # The native reader checks what the writer wrote (every field, its type
    # and the format version) and refuses anything but a regular file.
    try:
        doc = _brivane_internal.read_manifest(directory)
    except RuntimeError as error:  # JSON and read failures
        raise ValueError(f"malformed manifest {manifest_path}: {error}") from None
    except ValueError as error:  # a special file or an unsupported format version
        if manifest_path in str(error):
            raise
        raise ValueError(f"{manifest_path}: {error}") from None
    return _cache_info(directory, doc)


def parse_cache_info(location: str, data: bytes) -> CacheInfo:
    """A CacheInfo from manifest bytes fetched from `location` (a cache that is
    not a local directory); the same checks as read_cache_info."""
    try:
        doc = _brivane_internal.parse_manifest(data)
    except RuntimeError as error:
        raise ValueError(f"malformed manifest {location}/{MANIFEST_FILE}: {error}") from None
    except ValueError as error:
        raise ValueError(f"{location}/{MANIFEST_FILE}: {error}") from None
    return _cache_info(location, doc)

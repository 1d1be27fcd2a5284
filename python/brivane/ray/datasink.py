"""`CacheDatasink`: a Ray Data sink that writes one cache per write task."""

import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import pyarrow as pa  # type: ignore[import-untyped]
from ray.data import Datasink
from ray.data.block import Block, BlockAccessor
from ray.data.datasource.datasink import WriteResult

import _brivane

from .._typing import Metadata
from ..config import WriterConfig
from ..manifest import read_cache_info
from ..sources import check_source_name
from ..writer import SourceResult, WriteError
from .task import task_config, task_runtime

__all__ = ["CacheDatasink"]


def _metadata_kind_ok(kind: pa.DataType) -> bool:
    return bool(
        pa.types.is_boolean(kind)
        or pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
    )


def _data_kind_ok(kind: pa.DataType) -> bool:
    return bool(pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or pa.types.is_fixed_size_binary(kind))


class _Rows:
    """The rows of one write task as a cache source: `data` is the payload,
    the metadata columns become each sample's metadata."""

    def __init__(self, name: str, tables: list[pa.Table], data_column: str, metadata_columns: list[str]) -> None:
        self.name = name
        self._tables = tables
        self._data_column = data_column
        self._metadata_columns = metadata_columns

    def __iter__(self) -> Iterator[tuple[bytes, Metadata]]:
        keys = self._metadata_columns
        for table in self._tables:
            for batch in table.to_batches():
                data = batch.column(self._data_column).to_pylist()
                columns = [batch.column(key).to_pylist() for key in keys]
                for i, payload in enumerate(data):
                    yield payload, {key: column[i] for key, column in zip(keys, columns)}


class CacheDatasink(Datasink[str | None]):
    """Writes a Ray Dataset as brivane caches:
    `ds.write_datasink(CacheDatasink("caches"))`.

    Each row is one sample: its `data_column` (binary) is the payload and the
    `metadata_columns` (default: every other column; bool, integer, floating
    point or string, without nulls) its metadata. Each write task writes its
    rows into one cache named `{name_prefix}-{task index:06d}`, so a task that
    Ray retries rewrites the same destination; the write is `write_cache`'s, so
    a failed attempt leaves nothing visible. With `reuse_existing` (default) a
    cache already published under that name is kept, which makes a pipeline
    run again after a crash redo only the missing caches: run it on the same
    input with the same block layout (an existing cache whose sample count
    differs from its task's rows is an error, not silently kept). Write a
    changed input to a fresh base.

    `min_rows_per_cache` asks Ray Data for at least that many rows per write
    task (fewer, larger caches). When the write completes, `paths` holds the
    caches written, in name order (also the return value of
    `on_write_complete`); `brivane.open_dataset(paths)` or
    `open_dataset(base)` reads them back.
    """

    def __init__(
        self,
        base: str | os.PathLike[str],
        *,
        config: WriterConfig | None = None,
        name_prefix: str = "part",
        reuse_existing: bool = True,
        data_column: str = "data",
        metadata_columns: Sequence[str] | None = None,
        min_rows_per_cache: int | None = None,
    ) -> None:
        base_text = os.fspath(base)
        if not isinstance(base_text, str):
            raise TypeError("base must be a str path, not bytes")
        config = config if config is not None else WriterConfig(show_progress=False)
        if not isinstance(config, WriterConfig):
            raise TypeError(f"config must be a WriterConfig, got {type(config).__name__}")
        if not isinstance(reuse_existing, bool):
            raise TypeError(f"reuse_existing must be a bool, got {type(reuse_existing).__name__}")
        if not isinstance(name_prefix, str) or "/" in name_prefix:
            raise ValueError(f"name_prefix must be a plain name without '/', got {name_prefix!r}")
        check_source_name(f"{name_prefix}-000000")
        if min_rows_per_cache is not None and (
            isinstance(min_rows_per_cache, bool) or not isinstance(min_rows_per_cache, int) or min_rows_per_cache <= 0
        ):
            raise ValueError(f"min_rows_per_cache must be a positive int, got {min_rows_per_cache!r}")
        self.base = base_text
        self.config = config
        self.name_prefix = name_prefix
        self.reuse_existing = reuse_existing
        self.data_column = data_column
        self.metadata_columns = None if metadata_columns is None else list(metadata_columns)
        self._min_rows = min_rows_per_cache
        self.paths: list[str] | None = None

    @property
    def min_rows_per_write(self) -> int | None:
        return self._min_rows

    def _columns(self, schema: pa.Schema) -> list[str]:
        """The metadata columns of `schema`, after checking every column used."""
        names = list(schema.names)
        if self.data_column not in names:
            raise ValueError(f"CacheDatasink needs a {self.data_column!r} column, the rows have {names}")
        kind = schema.field(self.data_column).type
        if not _data_kind_ok(kind):
            raise ValueError(f"column {self.data_column!r} must be binary (bytes), got {kind}")
        keys = [n for n in names if n != self.data_column] if self.metadata_columns is None else self.metadata_columns
        for key in keys:
            if key not in names:
                raise ValueError(f"metadata column {key!r} is not in the rows, which have {names}")
            kind = schema.field(key).type
            if not _metadata_kind_ok(kind):
                raise ValueError(
                    f"metadata column {key!r} must be bool, integer, floating point or string, got {kind}"
                )
        return keys

    def on_write_start(self, schema: pa.Schema | None = None) -> None:
        self.paths = None
        if schema is not None:
            self._columns(schema)

    def write(self, blocks: Iterable[Block], ctx: Any) -> str | None:
        tables = [table for table in (BlockAccessor.for_block(b).to_arrow() for b in blocks) if table.num_rows]
        if not tables:
            return None  # nothing to write: no cache (a cache holds at least one sample)
        keys = self._columns(tables[0].schema)
        rows = 0
        for table in tables:
            if table.schema.names != tables[0].schema.names:
                raise ValueError("the blocks of one write task have different columns")
            self._columns(table.schema)
            for key in [self.data_column, *keys]:
                if table.column(key).null_count:
                    raise ValueError(f"column {key!r} has null values; every sample needs a value")
            rows += table.num_rows
        name = f"{self.name_prefix}-{ctx.task_idx:06d}"
        self._check_reusable(os.path.join(self.base, name), rows)
        source = _Rows(name, tables, self.data_column, keys)
        [(status, _, detail)] = _brivane.write_cache(
            task_runtime(), source, self.base, task_config(self.config, name), self.reuse_existing
        )
        if status != "success":
            raise WriteError([SourceResult("error", name, detail)])
        return detail

    def _check_reusable(self, destination: str, rows: int) -> None:
        if not self.reuse_existing or not os.path.lexists(destination):
            return
        existing = read_cache_info(destination).sample_count
        if existing != rows:
            raise ValueError(
                f"existing cache {destination} holds {existing} samples but its write task has {rows} rows: "
                "the data was split differently from the run that wrote it; write to a fresh base"
            )

    def on_write_complete(self, write_result: WriteResult[str | None]) -> list[str]:
        self.paths = sorted(path for path in write_result.write_returns if path)
        return self.paths

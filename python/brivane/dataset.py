"""Reading caches: a typed dataset over the native reader and its active
sample table."""

import array
import os
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.ipc  # type: ignore[import-untyped]

import _brivane

from ._checkpoint import STATE_VERSION, U64, check_u64, describe_table, sampling_mode, table_fingerprint
from ._runtime import make_runtime
from ._typing import Metadata, StrPath
from .cache_dirs import expand_base_dir
from .remote import LocalMirror, StorageOptions, is_remote

__all__ = ["Sample", "Dataset", "open_dataset", "table_to_ipc", "ipc_to_table"]


class Sample(NamedTuple):
    """One sample read back: its payload, its metadata and where it lives
    (`cache_id` is the position of its cache in the dataset's paths,
    `sample_id` its position within that cache)."""

    data: bytes
    metadata: Metadata
    cache_id: int
    sample_id: int


def table_to_ipc(table: pa.Table | pa.RecordBatch) -> bytes:
    """Serialises a table as Arrow IPC file bytes, the form the dataset takes."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as writer:
        writer.write(table)
    data: bytes = sink.getvalue().to_pybytes()
    return data


def ipc_to_table(ipc: bytes) -> pa.Table:
    """Reads Arrow IPC file bytes (such as `Dataset.metadata_ipc()`) as a table."""
    # On the calling thread: a small table is no reason to start Arrow's thread pool.
    options = pa.ipc.IpcReadOptions(use_threads=False)
    return pa.ipc.open_file(pa.py_buffer(ipc), options=options).read_all()


@dataclass
class _EpochRun:
    """Where the running epoch began and how far it got."""

    epoch: int
    sequential_cursor: int
    draw_offset: int
    epoch_len: int
    table_generation: int
    position: int


def cache_paths(paths: StrPath | Iterable[StrPath]) -> tuple[str, ...]:
    """One path or a collection of them, as the str paths the reader takes.
    One base directory stands for every published cache in it, in name order."""
    if isinstance(paths, str) and is_remote(paths):
        return (paths,)  # a base directory on object storage is listed when opened
    if isinstance(paths, (str, os.PathLike)):
        text = os.fspath(paths)
        return tuple(expand_base_dir(os.fsdecode(text) if isinstance(text, bytes) else text))
    elif isinstance(paths, bytes) or not isinstance(paths, Iterable):
        raise TypeError(f"paths must be a path or an iterable of paths, got {type(paths).__name__}")
    result = []
    for path in paths:
        text = os.fspath(path)
        result.append(os.fsdecode(text) if isinstance(text, bytes) else text)
    return tuple(result)


class Dataset:
    """Caches that share one metadata schema, read as one population.

    Iterating yields one epoch of `Sample`s: sequential walks continue where
    the previous epoch stopped; shuffled epochs draw with replacement from a
    seeded, reproducible generator, weighted by the active table's `weight`
    column, or, with `replacement=False`, walk a seeded permutation of the
    active rows (each row once per epoch of the table's length; weights do
    not apply). `len()` is the epoch length: the active table's row count
    unless `set_epoch_len` fixed it.

    The active table (`cache_id`, `sample_id`, the metadata columns, `weight`)
    says which samples are drawn with which weight: read it with
    `metadata_table()`, filter or re-weight it with pyarrow and install it
    with `update_metadata_table()`.

    Epochs form one endless stream cut into pieces of the epoch length:
    epoch n covers stream positions [n * len, (n + 1) * len), so it depends
    only on the seed, the mode, the active table and the epoch length.
    `set_epoch(n)` jumps to epoch n; `state_dict()` / `load_state_dict()`
    checkpoint and resume a run mid-epoch without reading the skipped samples.

    `iter_batches(n)` yields the same epoch as Arrow record batches built by
    the worker threads (the fastest way to feed a training loop); `take(rows)`
    and `dataset[row]` read active-table rows at random.
    """

    def __init__(
        self,
        native: _brivane.CachedDataset,
        paths: tuple[str, ...],
        *,
        seed: int,
        shuffle: bool,
        prefetch_size: int,
        runtime: _brivane.DatasetRuntime,
        replacement: bool = True,
    ) -> None:
        if not replacement:
            if not shuffle:
                raise ValueError("replacement=False needs shuffle=True (a sequential walk never repeats a row)")
            native._set_without_replacement(True)
        self._native = native
        self.paths = paths
        self.seed = seed
        self.shuffle = shuffle
        self.replacement = replacement
        self.prefetch_size = prefetch_size
        self.runtime = runtime
        self._epoch = 0  # the epoch the next iteration yields
        self._run: _EpochRun | None = None
        self._explicit_epoch_len = False
        self._resume_position = 0  # items of the next epoch to skip, set by load_state_dict
        self._resume_epoch_len: int | None = None  # length of the epochs after a resumed one
        self._table_digest: tuple[int, str | None] = (0, None)  # (table generation, fingerprint)
        self._remote: LocalMirror | None = None  # the shard store of caches on object storage

    def remote_stats(self) -> dict[str, int] | None:
        """For caches on object storage: shards fetched, found verified on
        disk and evicted by this dataset, and the shard bytes it keeps; None
        when every cache is local."""
        return self._remote.stats() if self._remote is not None else None

    @property
    def native(self) -> _brivane.CachedDataset:
        """The underlying `_brivane.CachedDataset`."""
        return self._native

    def __iter__(self) -> Iterator[Sample]:
        def start(skip: int, epoch_len: int) -> Iterator[Any]:
            if skip:
                return self._native._iter_pattern(skip, 0, 1, 1, epoch_len - skip)
            return iter(self._native)

        samples, run = self._start_epoch(start)
        return _follow(samples, run)

    def iter_batches(
        self, batch_size: int, *, columns: Sequence[str] | None = None, drop_last: bool = False
    ) -> Iterator[pa.RecordBatch]:
        """Iterates the next epoch as `pyarrow.RecordBatch`es of `batch_size`
        consecutive items: the same samples in the same order as iterating
        the dataset would yield, with the same counters moving (a checkpoint
        after n batches equals one after n * batch_size samples). The last
        batch is short unless `drop_last` drops it.

        Columns: `data` (binary, the payloads in one buffer), `cache_id` and
        `sample_id` (uint64), then the metadata columns (`columns` chooses
        which, in which order; default all) typed as in `metadata_table()`
        and taken from the caches' stored metadata tables.
        The workers build whole batches; pyarrow takes them without a copy,
        and `brivane.to_numpy` / `brivane.torch.to_tensors` view them as
        arrays. Waiting for the workers lets other Python threads run. A
        sample that fails to read makes its batch raise that sample's error;
        the iteration then ends."""
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size <= 0:
            raise ValueError(f"batch_size must be a positive int, got {batch_size!r}")
        names = _column_names(columns)
        if not isinstance(drop_last, bool):
            raise TypeError(f"drop_last must be a bool, got {type(drop_last).__name__}")

        def start(skip: int, epoch_len: int) -> Iterator[Any]:
            pattern = (skip, 0, 1, 1, epoch_len - skip) if skip else None
            return self._native._iter_batches(batch_size, names, drop_last, pattern)

        batches, run = self._start_epoch(start)
        return _follow_batches(batches, run)

    def take(self, rows: Iterable[int], *, columns: Sequence[str] | None = None) -> pa.RecordBatch:
        """The given rows of the active table (0-based, repeats allowed) as
        one record batch with the columns of `iter_batches`, read in parallel
        by the workers. Moves no sampling counter."""
        names = _column_names(columns)
        population = int(self._native._sampling_state()["population"])
        wanted = _row_buffer(rows)
        if wanted and max(wanted) >= population:
            raise IndexError(f"row {max(wanted)} is out of range for an active table of {population} rows")
        schema, batch = self._native._take(wanted, names)
        return pa.RecordBatch._import_from_c_capsule(schema, batch)

    def __getitem__(self, row: int) -> Sample:
        """Row `row` of the active table (negative counts from the end) as a
        `Sample`, read on the calling thread (a few microseconds), for
        map-style loaders and samplers; DataLoader worker processes forked
        off this one can index local caches too."""
        if isinstance(row, bool) or not isinstance(row, int):
            raise TypeError(f"dataset rows are ints, got {type(row).__name__}")
        population = int(self._native._sampling_state()["population"])
        if row < 0:
            row += population
        if not 0 <= row < population:
            raise IndexError(f"row {row} is out of range for an active table of {population} rows")
        return Sample._make(self._native._row(row))

    def _start_epoch(self, start: Any) -> tuple[Iterator[Any], "_EpochRun"]:
        # Plans the next epoch (resuming part-way after load_state_dict) and
        # records where it began, for state_dict.
        native = self._native
        before = native._sampling_state()
        skip = self._resume_position
        items = start(skip, int(before["epoch_len"]))
        if self._resume_epoch_len is not None:
            native.set_epoch_len(self._resume_epoch_len)
        self._resume_position = 0
        self._resume_epoch_len = None
        run = _EpochRun(
            self._epoch,
            int(before["sequential_cursor"]),
            int(before["draw_offset"]),
            int(before["epoch_len"]),
            int(before["table_generation"]),
            skip,
        )
        self._run = run
        self._epoch += 1
        return items, run

    def __len__(self) -> int:
        return len(self._native)

    def set_epoch_len(self, epoch_len: int) -> None:
        """Sets how many samples later epochs yield (running ones keep theirs).
        The length then stays fixed when the active table is replaced."""
        self._native.set_epoch_len(epoch_len)
        self._explicit_epoch_len = True

    def set_epoch(self, epoch: int) -> None:
        """Makes the next iteration yield epoch `epoch`: stream positions
        [epoch * len, (epoch + 1) * len), whatever was iterated before (as a
        distributed sampler's `set_epoch`). Later iterations go on from there."""
        if isinstance(epoch, bool) or not isinstance(epoch, int) or not 0 <= epoch < U64:
            raise ValueError(f"epoch must be an int in [0, 2**64), got {epoch!r}")
        state = self._native._sampling_state()
        start = epoch * int(state["epoch_len"])
        if start >= U64:
            raise ValueError(f"epoch {epoch} starts past the end of the 64-bit sample stream")
        population = int(state["population"])
        cursor = start % population if population else 0
        self._native._set_sampling_counters(cursor, start)
        self._epoch = epoch
        self._run = None
        self._resume_position = 0
        self._resume_epoch_len = None

    def state_dict(self) -> dict[str, Any]:
        """A small JSON-serialisable checkpoint of where this dataset's
        iteration stands: the sampling mode and seed, the epoch, the counters
        the running epoch started from, how many of its items were handed out,
        the epoch lengths, and fingerprints of the caches and the active table.

        `load_state_dict` on a dataset opened on the same caches with the same
        table makes the next iteration yield exactly the items this run would
        have yielded next: the rest of the running epoch, then later epochs."""
        state = self._native._sampling_state()
        run = self._run
        next_epoch_len = int(state["epoch_len"])
        if self._resume_epoch_len is not None:
            next_epoch_len = self._resume_epoch_len
        if (
            run is not None
            and run.position < run.epoch_len
            and run.table_generation == state["table_generation"]
        ):
            epoch, cursor, offset = run.epoch, run.sequential_cursor, run.draw_offset
            epoch_len, position = run.epoch_len, run.position
        else:
            epoch, cursor, offset = self._epoch, int(state["sequential_cursor"]), int(state["draw_offset"])
            epoch_len, position = int(state["epoch_len"]), self._resume_position
            if self._resume_epoch_len is None:
                next_epoch_len = epoch_len
        return {
            "version": STATE_VERSION,
            "mode": sampling_mode(self.shuffle, self.replacement),
            "seed": self.seed,
            "epoch": epoch,
            "position": position,
            "epoch_len": epoch_len,
            "next_epoch_len": next_epoch_len,
            "explicit_epoch_len": self._explicit_epoch_len,
            "sequential_cursor": cursor,
            "draw_offset": offset,
            "population": int(state["population"]),
            "caches": self._native._manifest_digests(),
            "table": self._active_table_fingerprint(int(state["table_generation"])),
        }

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Resumes from a `state_dict()` checkpoint (see there). Refuses, with
        a ValueError naming what differs, a state of another version, mode or
        seed, or one taken over other caches or another active table."""
        if not isinstance(state, dict):
            raise TypeError(f"state must be a dict, got {type(state).__name__}")
        version = state.get("version")
        if version != STATE_VERSION:
            raise ValueError(f"unknown dataset state version {version!r} (this brivane reads version {STATE_VERSION})")
        mode = sampling_mode(self.shuffle, self.replacement)
        if state.get("mode") != mode:
            raise ValueError(f"the state was saved in {state.get('mode')!r} mode, this dataset samples in {mode!r} mode")
        if state.get("seed") != self.seed:
            raise ValueError(f"the state was saved with seed {state.get('seed')!r}, this dataset has seed {self.seed}")
        caches = self._native._manifest_digests()
        saved = state.get("caches")
        if not isinstance(saved, list) or len(saved) != len(caches):
            count = len(saved) if isinstance(saved, list) else "?"
            raise ValueError(f"the state was saved over {count} cache(s), this dataset reads {len(caches)}")
        for cache_id, (mine, theirs) in enumerate(zip(caches, saved)):
            if mine != theirs:
                raise ValueError(
                    f"cache {cache_id} ({self.paths[cache_id]}) is not the cache the state was saved over "
                    "(its manifest differs)"
                )
        native_state = self._native._sampling_state()
        table = self._active_table_fingerprint(int(native_state["table_generation"]))
        if state.get("table") != table:
            raise ValueError(
                f"the active table differs from the one the state was saved with: the state has "
                f"{describe_table(state.get('table'))}, this dataset has {describe_table(table)}"
            )
        epoch = check_u64(state, "epoch")
        position = check_u64(state, "position")
        epoch_len = check_u64(state, "epoch_len")
        next_epoch_len = check_u64(state, "next_epoch_len")
        cursor = check_u64(state, "sequential_cursor")
        offset = check_u64(state, "draw_offset")
        if epoch_len == 0 or next_epoch_len == 0 or position >= epoch_len:
            raise ValueError(f"the dataset state is inconsistent: position {position} of an epoch of {epoch_len}")
        self._native._set_sampling_counters(cursor, offset)
        self._native.set_epoch_len(epoch_len)
        self._explicit_epoch_len = bool(state.get("explicit_epoch_len", False))
        self._epoch = epoch
        self._run = None
        self._resume_position = position
        self._resume_epoch_len = next_epoch_len if next_epoch_len != epoch_len else None

    def _active_table_fingerprint(self, generation: int) -> str | None:
        # None stands for the caches' own full table; an installed table is
        # hashed once per installation.
        if generation == 0:
            return None
        cached_generation, digest = self._table_digest
        if cached_generation != generation:
            digest = table_fingerprint(ipc_to_table(self._native.metadata_ipc()))
            self._table_digest = (generation, digest)
        return digest

    def metadata_ipc(self) -> bytes:
        return self._native.metadata_ipc()

    def update_metadata_ipc(self, ipc: bytes) -> None:
        self._native.update_metadata_ipc(ipc)
        self._follow_table()

    def metadata_table(self) -> pa.Table:
        """The active sample table."""
        return ipc_to_table(self._native.metadata_ipc())

    def update_metadata_table(self, table: pa.Table | pa.RecordBatch) -> None:
        """Replaces the active sample table after checking that every row names
        a real sample and has a positive finite weight. Rows may repeat or be
        left out; later epochs start from the new table's beginning and, unless
        `set_epoch_len` fixed the epoch length, are as long as the new table."""
        self._native.update_metadata_ipc(table_to_ipc(table))
        self._follow_table()

    def _follow_table(self) -> None:
        # The table restarts the stream: epoch 0 of the new population.
        self._epoch = 0
        self._run = None
        self._resume_position = 0
        self._resume_epoch_len = None
        if not self._explicit_epoch_len:
            self._native.set_epoch_len(int(self._native._sampling_state()["population"]))

    def __repr__(self) -> str:
        mode = {"sequential": "sequential", "shuffle": "shuffled", "permutation": "permuted"}[
            sampling_mode(self.shuffle, self.replacement)
        ]
        return f"<brivane.Dataset {len(self.paths)} cache(s), {mode}, epoch_len={len(self)}>"


def open_dataset(
    paths: StrPath | Iterable[StrPath],
    *,
    seed: int = 0,
    shuffle: bool = False,
    replacement: bool = True,
    prefetch_size: int = 64,
    validate: bool = False,
    num_workers: int | None = None,
    runtime: _brivane.DatasetRuntime | None = None,
    cache_dir: StrPath | None = None,
    cache_limit: int | None = None,
    storage_options: StorageOptions | None = None,
) -> Dataset:
    """Opens one cache or several caches with the same metadata schema.

    `paths` is one cache directory, a list of them, or a base directory written
    by `write_cache` (every published cache in it, in name order). Any of them
    may be a URI on object storage (s3://, gs://, abfs://, hdfs://, file://):
    its manifest, index and metadata are fetched at once, each shard whole
    when first needed (or ahead of it, along the epoch's plan) into a local
    shard cache under `cache_dir` (default: ~/.cache/brivane/remote), every
    file checked against the manifest's SHA-256 before it is read. The shard
    cache keeps at most `cache_limit` bytes (default: no limit), evicting the
    least recently used shards not in use, is shared safely by processes on
    one node and reused by later opens. `storage_options` are the
    filesystem's URI options, e.g. {"endpoint_override": "localhost:9000",
    "scheme": "http", "region": "us-east-1", "access_key": ..., "secret_key": ...}.

    `shuffle` draws each epoch at random from a seeded generator: with
    `replacement` (the default) independent draws weighted by the active
    table's `weight` column, without it a seeded permutation that yields each
    active row once per epoch (a row listed twice, twice); weights do not
    apply to permutations.
    `validate` re-hashes every file of every cache before returning.
    `prefetch_size` bounds how many samples are read ahead (also bounded by
    the worker count). Reads run on `runtime`, or on a new runtime of
    `num_workers` threads (default: one per available CPU).
    """
    if runtime is not None and num_workers is not None:
        raise ValueError("pass either runtime or num_workers, not both")
    path_list = cache_paths(paths)
    if runtime is None:
        runtime = make_runtime(num_workers)
    if not replacement and not shuffle:
        raise ValueError("replacement=False needs shuffle=True (a sequential walk never repeats a row)")
    mirror = None
    if any(is_remote(path) for path in path_list):
        mirror = LocalMirror.open(
            path_list, storage_options=storage_options, cache_dir=cache_dir, cache_limit=cache_limit
        )
        try:
            native = _brivane.CachedDataset(runtime, mirror.paths, seed, prefetch_size, shuffle, validate)
        finally:
            mirror.detach()
        path_list = tuple(mirror.shown)
    else:
        native = _brivane.CachedDataset(runtime, list(path_list), seed, prefetch_size, shuffle, validate)
    dataset = Dataset(
        native,
        path_list,
        seed=seed,
        shuffle=shuffle,
        prefetch_size=prefetch_size,
        runtime=runtime,
        replacement=replacement,
    )
    dataset._remote = mirror
    return dataset


def _follow(samples: Iterator[Any], run: _EpochRun) -> Iterator[Sample]:
    # Counts what is handed out, so that a checkpoint knows the position.
    make = Sample._make
    for item in samples:
        run.position += 1
        yield make(item)



def _follow_batches(batches: Iterator[Any], run: _EpochRun) -> Iterator[pa.RecordBatch]:
    # Counts the items handed out; an epoch whose short last batch was
    # dropped is complete all the same.
    load = pa.RecordBatch._import_from_c_capsule
    for schema, array in batches:
        batch = load(schema, array)
        run.position += batch.num_rows
        yield batch
    run.position = run.epoch_len


def _column_names(columns: Sequence[str] | None) -> list[str] | None:
    if columns is None:
        return None
    if isinstance(columns, str) or not isinstance(columns, Iterable):
        raise TypeError(f"columns must be a sequence of column names, got {type(columns).__name__}")
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"columns must hold str, got {type(name).__name__}")
    return names


def _row_buffer(rows: Iterable[int]) -> "array.array[int]":
    # Rows as a uint64 buffer, the form the native reader takes.
    if isinstance(rows, (str, bytes)) or not isinstance(rows, Iterable):
        raise TypeError(f"rows must be an iterable of ints, got {type(rows).__name__}")
    try:
        if hasattr(rows, "tolist"):  # NumPy and pyarrow arrays
            rows = rows.tolist()
        return array.array("Q", rows)
    except OverflowError:
        raise IndexError("rows must be non-negative") from None
    except TypeError as error:
        raise TypeError(f"rows must be ints: {error}") from None

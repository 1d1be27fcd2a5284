"""PyTorch adapter: brivane caches as an IterableDataset for DataLoader.

Each DataLoader worker process (or the main process when num_workers=0)
opens its own runtime and dataset on first use, so no native thread ever
crosses a fork.

An epoch is one global stream of samples that depends only on the seed,
the epoch number, the active table and the epoch length, never on the world
size or the number of DataLoader workers:

* sequential (shuffle=False): every row of the active table in order.
* shuffled (shuffle=True): seeded draws with replacement, weighted by the
  table's `weight` column; with replacement=False a seeded permutation of the
  rows instead (each row once per epoch, weights ignored).

Epoch n covers positions [n * epoch_len, (n + 1) * epoch_len) of the
dataset's endless stream. The stream is cut into global batches of
world_size * batch_size samples, dealt out in order: rank r takes the r-th
batch_size samples of each global batch, and within a rank DataLoader
worker w takes local batches w, w + num_workers, ..., which is the order in
which the DataLoader collects them. Give the DataLoader's batch size as
`batch_size` so that every batch is a contiguous piece of the stream
(batch_size=None deals single samples). Every rank yields the same number
of samples, hence batches: the last, partial global batch is shared out
evenly and padded by wrapping around to the start of the epoch (as
DistributedSampler pads), or dropped with drop_last=True.

Call `set_epoch(n)` before each epoch, as with DistributedSampler. Workers
that persist across epochs (persistent_workers=True) do not see later
`set_epoch` calls; they move on to the next epoch by themselves each time
they are iterated.

Checkpoints: `state_dict()` / `load_state_dict()` record one process's
progress, which is what torchdata's StatefulDataLoader saves and restores
per worker (same world size and worker count). `global_state(batches)` /
`load_global_state(state)` record the epoch and the samples all ranks
consumed together, and resume the same stream on any world size, batch size
or worker count.
"""

import hashlib
import os
import struct
import warnings
from collections.abc import Callable, Iterable, Iterator
from typing import Any, TypeVar, overload

import pyarrow as pa  # type: ignore[import-untyped]
import torch.distributed
import torch.utils.data

import _brivane
import _brivane_internal

from ._checkpoint import (
    STATE_VERSION,
    U64,
    cache_fingerprint,
    check_u64,
    describe_table,
    sampling_mode,
    table_fingerprint,
)
from ._typing import StrPath
from .batches import _to_numpy, to_numpy
from .dataset import Sample, cache_paths, ipc_to_table, table_to_ipc
from .remote import CacheSite, LocalMirror, StorageOptions, is_remote, prepare_sites
from .manifest import CacheInfo, read_cache_info

__all__ = ["CacheBatchDataset", "CacheIterableDataset", "derive_seed", "split_range", "to_tensors"]

T = TypeVar("T")

# Native objects built before a fork belong to the parent's threads: a child
# never uses them and never drops them either (their teardown could wait on
# locks that threads which do not exist in the child held at fork time).
_INHERITED: list[object] = []


def split_range(total: int, parts: int, index: int) -> tuple[int, int]:
    """[start, stop) of part `index` when `total` items are cut into `parts`
    contiguous pieces whose sizes differ by at most one."""
    base, extra = divmod(total, parts)
    start = index * base + min(index, extra)
    return start, start + base + (1 if index < extra else 0)


def derive_seed(seed: int, epoch: int, rank: int, worker: int) -> int:
    """A 64-bit seed for one (epoch, rank, worker), stable across processes
    and Python versions."""
    digest = hashlib.blake2b(struct.pack("<4Q", seed, epoch, rank, worker), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def _check_caches(paths: tuple[str, ...]) -> list[CacheInfo]:
    # At construction, in the main process: a path that is no cache or caches
    # that cannot be read together fail here, not later inside a worker.
    infos = [read_cache_info(path) for path in paths]
    first = infos[0].schema
    for path, info in zip(paths[1:], infos[1:]):
        if info.schema != first:
            def show(schema: tuple[Any, ...]) -> str:
                return "{" + ", ".join(f"{f.name}: {f.kind}" for f in schema) + "}"

            raise ValueError(
                f"all caches must share the same metadata schema: {path} has {show(info.schema)}, "
                f"{paths[0]} has {show(first)}"
            )
    return infos


def _apply_select(select: Callable[[pa.Table], pa.Table], table: pa.Table) -> pa.Table:
    try:
        result = select(table)
    except pa.ArrowException as error:
        raise ValueError(f"select() failed on the active table: {type(error).__name__}: {error}") from error
    if not isinstance(result, pa.Table):
        raise TypeError(f"select must return a pyarrow.Table, got {type(result).__name__}")
    missing = [name for name in ("cache_id", "sample_id", "weight") if name not in result.column_names]
    if missing:
        raise ValueError(f"the table select() returned lacks the column(s) {', '.join(missing)}")
    if result.num_rows == 0:
        raise ValueError("select() left no rows in the active table")
    return result


class Dealing:
    """Which stream positions of an epoch one (rank, worker) reads.

    The positions [start, epoch_len) are cut into global batches of
    world_size * batch_size; local batch k of a rank holds its batch_size
    samples of global batch k and goes to worker k mod num_workers. The last,
    partial global batch is cut into world_size equal pieces of `piece`
    samples (positions past the epoch wrap around to its start), or dropped.
    """

    def __init__(
        self,
        epoch_len: int,
        start: int,
        world_size: int,
        rank: int,
        batch_size: int,
        drop_last: bool,
    ) -> None:
        self.epoch_len = epoch_len
        self.start = start
        self.world_size = world_size
        self.rank = rank
        self.batch_size = batch_size
        global_batch = world_size * batch_size
        remaining = epoch_len - start
        self.full, rest = divmod(remaining, global_batch)
        self.piece = 0 if drop_last or rest == 0 else -(-rest // world_size)

    def rank_len(self) -> int:
        """Samples the rank yields."""
        return self.full * self.batch_size + self.piece

    def rank_batches(self) -> int:
        """Local batches of the rank (the last one possibly short)."""
        return self.full + (1 if self.piece else 0)

    def worker_patterns(self, worker: int, workers: int) -> list[tuple[int, int, int, int]]:
        """(first, run, stride, count) of the position patterns the worker
        reads, in order."""
        b, r, w = self.batch_size, self.rank, worker
        patterns = []
        if w < self.full:
            batches = (self.full - w + workers - 1) // workers
            first = self.start + (w * self.world_size + r) * b
            patterns.append((first, b, workers * self.world_size * b, batches * b))
        if self.piece and self.full % workers == w:
            first = self.start + self.full * self.world_size * b + r * self.piece
            patterns.append((first, self.piece, 0, self.piece))
        return patterns


def _default_table(paths: tuple[str, ...]) -> pa.Table:
    # The active table a fresh dataset starts from, read on this thread
    # without a runtime, so that len() in the main process starts no native
    # thread; the native table builder is the one every dataset uses.
    stream = _brivane_internal.default_table(list(paths))
    return pa.RecordBatchReader._import_from_c_capsule(stream).read_all()


class _ProcessState:
    """The runtime and dataset of one process, and what identifies its data."""

    def __init__(self, owner: "CacheIterableDataset[Any]") -> None:
        self.pid = os.getpid()
        self.runtime = _brivane.DatasetRuntime(owner.threads_per_worker)
        self.mirror: LocalMirror | None = None
        if owner._sites is not None:
            self.mirror = LocalMirror.attach(owner._sites, cache_limit=owner.cache_limit)
        try:
            self.native = _brivane.CachedDataset(
                self.runtime, list(owner.paths), owner.seed, owner.prefetch_size, owner.shuffle, owner.validate
            )
        finally:
            if self.mirror is not None:
                self.mirror.detach()
        if owner.shuffle and not owner.replacement:
            self.native._set_without_replacement(True)
        self.table: str | None = None
        if owner.select is not None:
            table = _apply_select(owner.select, ipc_to_table(self.native.metadata_ipc()))
            self.native.update_metadata_ipc(table_to_ipc(table))
            self.table = table_fingerprint(table)
        self.rows = int(self.native._sampling_state()["population"])

    def _planned(
        self, epoch: int, epoch_len: int, patterns: list[tuple[int, int, int, int]], skip: int
    ) -> Iterator[tuple[int, int, int, int, int]]:
        """(skip, first, run, stride, count) of each pattern still to read from
        item `skip` on, with the native counters set for it when it is yielded."""
        start = epoch * epoch_len
        if start + epoch_len > U64:
            raise ValueError(f"epoch {epoch} lies past the end of the 64-bit sample stream")
        native = self.native
        for first, run, stride, count in patterns:
            if skip >= count:
                skip -= count
                continue
            # Each pattern plans the epoch afresh from its first position.
            native._set_sampling_counters(start % self.rows, start)
            native.set_epoch_len(epoch_len)
            yield skip, first, run, stride, count - skip
            skip = 0

    def iterate(self, epoch: int, epoch_len: int, patterns: list[tuple[int, int, int, int]], skip: int) -> Iterator[Any]:
        """The samples of `patterns` of the given epoch, from item `skip` on."""
        for planned in self._planned(epoch, epoch_len, patterns, skip):
            yield from self.native._iter_pattern(*planned)

    def iterate_batches(
        self,
        epoch: int,
        epoch_len: int,
        patterns: list[tuple[int, int, int, int]],
        skip: int,
        columns: list[str] | None,
    ) -> Iterator[pa.RecordBatch]:
        """The same positions as `iterate`, one record batch per run of a
        pattern (a local batch of the dealing)."""
        load = pa.RecordBatch._import_from_c_capsule
        for planned in self._planned(epoch, epoch_len, patterns, skip):
            run = planned[2]
            for schema, array in self.native._iter_batches(run, columns, False, planned):
                yield load(schema, array)
            skip = 0


class CacheIterableDataset(torch.utils.data.IterableDataset[T]):
    """brivane caches as a PyTorch IterableDataset (see the module docstring).

    paths: one cache directory or several sharing a metadata schema (checked
        at construction), or a base directory (every published cache in it,
        in name order).
    shuffle, seed: sequential epochs, or seeded weighted draws.
    replacement: with shuffle, False walks a seeded permutation of the active
        rows instead (each row once per epoch; weights do not apply).
    epoch_len: samples per epoch over all ranks and workers (shuffled only;
        default: the number of rows of the active table).
    batch_size: the DataLoader's batch size, so that every batch is a
        contiguous piece of the epoch's stream (default: samples are dealt
        one at a time).
    drop_last: drop the last, partial global batch instead of padding it.
    select: optional function from the active table (pyarrow.Table with
        cache_id, sample_id, the metadata columns and weight) to the table to
        use instead: filter rows, change weights. It runs once in every worker
        and must give the same result everywhere.
    transform: optional function applied to every `Sample` in the worker.
    prefetch_size, threads_per_worker: read-ahead depth and native threads of
        each worker process.
    validate: re-hash every cache file once per worker process.
    cache_dir, cache_limit, storage_options: for caches on object storage
        (URIs), as for `brivane.open_dataset`; each worker process keeps
        its own shard store over the shared `cache_dir`.
    rank, world_size: default to torch.distributed's when it is initialised
        at construction, else 0 and 1.
    """

    @overload
    def __init__(
        self: "CacheIterableDataset[Sample]",
        paths: StrPath | Iterable[StrPath],
        *,
        shuffle: bool = ...,
        seed: int = ...,
        epoch_len: int | None = ...,
        select: Callable[[pa.Table], pa.Table] | None = ...,
        transform: None = ...,
        prefetch_size: int = ...,
        threads_per_worker: int = ...,
        validate: bool = ...,
        rank: int | None = ...,
        world_size: int | None = ...,
        replacement: bool = ...,
        batch_size: int | None = ...,
        drop_last: bool = ...,
        cache_dir: StrPath | None = ...,
        cache_limit: int | None = ...,
        storage_options: StorageOptions | None = ...,
    ) -> None: ...

    @overload
    def __init__(
        self: "CacheIterableDataset[T]",
        paths: StrPath | Iterable[StrPath],
        *,
        shuffle: bool = ...,
        seed: int = ...,
        epoch_len: int | None = ...,
        select: Callable[[pa.Table], pa.Table] | None = ...,
        transform: Callable[[Sample], T],
        prefetch_size: int = ...,
        threads_per_worker: int = ...,
        validate: bool = ...,
        rank: int | None = ...,
        world_size: int | None = ...,
        replacement: bool = ...,
        batch_size: int | None = ...,
        drop_last: bool = ...,
        cache_dir: StrPath | None = ...,
        cache_limit: int | None = ...,
        storage_options: StorageOptions | None = ...,
    ) -> None: ...

    def __init__(
        self,
        paths: StrPath | Iterable[StrPath],
        *,
        shuffle: bool = False,
        seed: int = 0,
        epoch_len: int | None = None,
        select: Callable[[pa.Table], pa.Table] | None = None,
        transform: Callable[[Sample], Any] | None = None,
        prefetch_size: int = 64,
        threads_per_worker: int = 2,
        validate: bool = False,
        rank: int | None = None,
        world_size: int | None = None,
        replacement: bool = True,
        batch_size: int | None = None,
        drop_last: bool = False,
        cache_dir: StrPath | None = None,
        cache_limit: int | None = None,
        storage_options: StorageOptions | None = None,
    ) -> None:
        super().__init__()
        self.paths = cache_paths(paths)
        if not self.paths:
            raise ValueError("paths must name at least one cache")
        # Caches on object storage: their small files are fetched here, their
        # shards by a shard store in each process that reads.
        self._sites: list[CacheSite] | None = None
        self.cache_limit = cache_limit
        if any(is_remote(path) for path in self.paths):
            self._sites = prepare_sites(self.paths, storage_options=storage_options, cache_dir=cache_dir)
            self.paths = tuple(site.local for site in self._sites)
        for name, flag in (("shuffle", shuffle), ("replacement", replacement), ("drop_last", drop_last)):
            if not isinstance(flag, bool):
                raise TypeError(f"{name} must be a bool, got {type(flag).__name__}")
        if not replacement and not shuffle:
            raise ValueError("replacement=False needs shuffle=True (a sequential walk never repeats a row)")
        if not isinstance(seed, int) or not 0 <= seed < 1 << 64:
            raise ValueError(f"seed must be an int in [0, 2**64), got {seed!r}")
        if epoch_len is not None:
            if not shuffle:
                raise ValueError("epoch_len applies to shuffled datasets; a sequential epoch is the whole table")
            if not isinstance(epoch_len, int) or epoch_len <= 0:
                raise ValueError(f"epoch_len must be a positive int, got {epoch_len!r}")
        for name, value in (
            ("prefetch_size", prefetch_size),
            ("threads_per_worker", threads_per_worker),
            ("batch_size", 1 if batch_size is None else batch_size),
        ):
            if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        if (rank is None) != (world_size is None):
            raise ValueError("give both rank and world_size, or neither")
        if rank is None or world_size is None:
            if torch.distributed.is_available() and torch.distributed.is_initialized():
                rank, world_size = torch.distributed.get_rank(), torch.distributed.get_world_size()
            else:
                rank, world_size = 0, 1
        if world_size <= 0 or not 0 <= rank < world_size:
            raise ValueError(f"need 0 <= rank < world_size, got rank={rank} world_size={world_size}")
        self._infos = _check_caches(self.paths)
        self._cache_digests = [cache_fingerprint(info) for info in self._infos]
        self.shuffle = shuffle
        self.replacement = replacement
        self.seed = seed
        self.epoch_len = epoch_len
        self.batch_size = batch_size
        self.drop_last = drop_last
        self.select = select
        self.transform = transform
        self.prefetch_size = prefetch_size
        self.threads_per_worker = threads_per_worker
        self.validate = validate
        self.rank = rank
        self.world_size = world_size
        self._epoch = 0
        self._iterations = 0  # epochs this copy iterated since the last set_epoch
        self._resume_start: tuple[int, int] | None = None  # (epoch, position) from load_global_state
        self._resume_skip: tuple[int, int] | None = None  # (epoch, items) from load_state_dict
        self._progress: dict[str, int] | None = None  # the iteration running in this process
        self._state: _ProcessState | None = None
        self._rows: int | None = None
        self._table: tuple[str | None] | None = None

    def set_epoch(self, epoch: int) -> None:
        """Chooses the epoch the next iteration yields (shuffled draws depend on it)."""
        if isinstance(epoch, bool) or not isinstance(epoch, int) or not 0 <= epoch < 1 << 64:
            raise ValueError(f"epoch must be an int in [0, 2**64), got {epoch!r}")
        self._epoch = epoch
        self._iterations = 0
        self._resume_start = None
        self._resume_skip = None

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_state"] = None  # native objects stay in their process
        return state

    def _process_state(self) -> _ProcessState:
        state = self._state
        if state is not None and state.pid != os.getpid():
            _INHERITED.append(state)
            state = None
        if state is None:
            state = self._state = _ProcessState(self)
            self._rows = state.rows
            self._table = (state.table,)
        return state

    def _selected_table(self) -> pa.Table:
        try:
            table = _default_table(self.paths)
        except (OSError, pa.ArrowException) as error:
            raise ValueError(f"cannot read the metadata tables of {', '.join(self.paths)}: {error}") from error
        assert self.select is not None
        return _apply_select(self.select, table)

    def _table_rows(self) -> int:
        if self._rows is None:
            if self.select is None:
                self._rows = sum(info.sample_count for info in self._infos)
            else:
                table = self._selected_table()
                self._rows = table.num_rows
                self._table = (table_fingerprint(table),)
        return self._rows

    def _table_digest(self) -> str | None:
        if self._table is None:
            if self.select is None:
                self._table = (None,)
            else:
                self._table = (table_fingerprint(self._selected_table()),)
        return self._table[0]

    def _epoch_total(self) -> int:
        if self.shuffle and self.epoch_len is not None:
            return self.epoch_len
        return self._table_rows()

    def _dealing(self, epoch: int) -> Dealing:
        start = 0
        if self._resume_start is not None and self._resume_start[0] == epoch:
            start = self._resume_start[1]
        return Dealing(
            self._epoch_total(), start, self.world_size, self.rank, self.batch_size or 1, self.drop_last
        )

    def _current_epoch(self) -> int:
        return self._epoch + max(self._iterations - 1, 0)

    def __len__(self) -> int:
        """Samples this rank yields per epoch, over all its DataLoader workers."""
        return self._dealing(self._current_epoch()).rank_len()

    def _begin(self) -> tuple[_ProcessState, int, Dealing, list[tuple[int, int, int, int]], int, dict[str, int]]:
        # The epoch this iteration yields, this worker's share of it and where
        # a restored checkpoint resumes it.
        state = self._process_state()
        info = torch.utils.data.get_worker_info()
        worker, workers = (info.id, info.num_workers) if info is not None else (0, 1)
        epoch = self._epoch + self._iterations
        self._iterations += 1
        dealing = self._dealing(epoch)
        skip = 0
        if self._resume_skip is not None and self._resume_skip[0] == epoch:
            skip = self._resume_skip[1]
        self._resume_skip = None
        progress = {"epoch": epoch, "start": dealing.start, "yielded": skip, "worker": worker, "workers": workers}
        self._progress = progress
        return state, epoch, dealing, dealing.worker_patterns(worker, workers), skip, progress

    def __iter__(self) -> Iterator[T]:
        state, epoch, dealing, patterns, skip, progress = self._begin()
        samples = _counted(state.iterate(epoch, dealing.epoch_len, patterns, skip), progress)
        if self.transform is None:
            return samples  # type: ignore[return-value]
        return map(self.transform, samples)

    # -- checkpoints ----------------------------------------------------------

    def _identity(self) -> dict[str, Any]:
        return {
            "version": STATE_VERSION,
            "mode": sampling_mode(self.shuffle, self.replacement),
            "seed": self.seed,
            "epoch_len": self._epoch_total(),
            "caches": self._cache_digests,
            "table": self._table_digest(),
        }

    def _check_identity(self, state: dict[str, Any]) -> None:
        if not isinstance(state, dict):
            raise TypeError(f"state must be a dict, got {type(state).__name__}")
        if state.get("version") != STATE_VERSION:
            raise ValueError(
                f"unknown dataset state version {state.get('version')!r} (this brivane reads version {STATE_VERSION})"
            )
        mine = self._identity()
        if state.get("mode") != mine["mode"]:
            raise ValueError(f"the state was saved in {state.get('mode')!r} mode, this dataset samples in {mine['mode']!r} mode")
        if state.get("seed") != mine["seed"]:
            raise ValueError(f"the state was saved with seed {state.get('seed')!r}, this dataset has seed {self.seed}")
        caches = state.get("caches")
        if not isinstance(caches, list) or len(caches) != len(mine["caches"]):
            count = len(caches) if isinstance(caches, list) else "?"
            raise ValueError(f"the state was saved over {count} cache(s), this dataset reads {len(self.paths)}")
        for cache_id, (theirs, ours) in enumerate(zip(caches, mine["caches"])):
            if theirs != ours:
                raise ValueError(
                    f"cache {cache_id} ({self.paths[cache_id]}) is not the cache the state was saved over "
                    "(its manifest differs)"
                )
        if state.get("table") != mine["table"]:
            raise ValueError(
                f"the active table differs from the one the state was saved with: the state has "
                f"{describe_table(state.get('table'))}, this dataset has {describe_table(mine['table'])}"
            )
        if state.get("epoch_len") != mine["epoch_len"]:
            raise ValueError(
                f"the state was saved with epochs of {state.get('epoch_len')!r} samples, this dataset's have "
                f"{mine['epoch_len']}"
            )

    def state_dict(self) -> dict[str, Any]:
        """This process's progress (for torchdata's StatefulDataLoader, which
        saves it per worker): the epoch, how many samples this worker handed
        out, the topology they were dealt for and what identifies the data.
        Restorable with the same world size, batch size and worker count."""
        progress = self._progress
        if progress is None:
            epoch = self._epoch + self._iterations
            start = self._dealing(epoch).start
            progress = {"epoch": epoch, "start": start, "yielded": 0, "worker": 0, "workers": 0}
        return {
            **self._identity(),
            "kind": "worker",
            "epoch": progress["epoch"],
            "start": progress["start"],
            "yielded": progress["yielded"],
            "worker": progress["worker"],
            "num_workers": progress["workers"],
            "rank": self.rank,
            "world_size": self.world_size,
            "batch_size": self.batch_size,
            "drop_last": self.drop_last,
        }

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Makes the next iteration continue where `state` (from `state_dict`)
        left off. A state saved for another topology is refused: use
        `global_state` / `load_global_state` to change it."""
        self._check_identity(state)
        if state.get("kind") != "worker":
            raise ValueError("this is not a per-worker state; load a global state with load_global_state")
        for key in ("rank", "world_size", "batch_size", "drop_last"):
            if state.get(key) != getattr(self, key):
                raise ValueError(
                    f"the state was saved with {key}={state.get(key)!r}, this dataset has {key}={getattr(self, key)!r}; "
                    "resume on another topology through global_state()/load_global_state()"
                )
        info = torch.utils.data.get_worker_info()
        worker, workers = (info.id, info.num_workers) if info is not None else (0, 1)
        if state.get("num_workers") not in (0, workers) or (state.get("num_workers") and state.get("worker") != worker):
            raise ValueError(
                f"the state was saved by worker {state.get('worker')!r} of {state.get('num_workers')!r}, "
                f"this is worker {worker} of {workers}"
            )
        epoch = check_u64(state, "epoch")
        start = check_u64(state, "start")
        yielded = check_u64(state, "yielded")
        self._epoch = epoch
        self._iterations = 0
        self._progress = None
        self._resume_start = (epoch, start) if start else None
        self._resume_skip = (epoch, yielded) if yielded else None

    def global_state(self, batches: int, *, epoch: int | None = None) -> dict[str, Any]:
        """The state of the whole job once every rank has consumed `batches`
        batches of `epoch` (default: the current one): the epoch and the
        samples all ranks consumed together, which `load_global_state`
        resumes on any world size, batch size or worker count. `batches`
        counts batches of this dataset's `batch_size` (samples without one)."""
        if epoch is None:
            epoch = self._current_epoch()
        dealing = self._dealing(epoch)
        if isinstance(batches, bool) or not isinstance(batches, int) or not 0 <= batches <= dealing.rank_batches():
            raise ValueError(f"batches must be an int in [0, {dealing.rank_batches()}], got {batches!r}")
        position = dealing.start + batches * self.world_size * (self.batch_size or 1)
        if batches == dealing.rank_batches() or position >= dealing.epoch_len:
            epoch, position = epoch + 1, 0
        return {**self._identity(), "kind": "global", "epoch": epoch, "position": position}

    def load_global_state(self, state: dict[str, Any]) -> None:
        """Makes the next iteration yield the rest of the saved epoch, from
        the first sample no rank had consumed, dealt out for this dataset's
        topology (see `global_state`)."""
        self._check_identity(state)
        if state.get("kind") != "global":
            raise ValueError("this is not a global state; per-worker states go to load_state_dict")
        epoch = check_u64(state, "epoch")
        position = check_u64(state, "position")
        if position >= self._epoch_total():
            raise ValueError(f"the state's position {position} lies outside an epoch of {self._epoch_total()}")
        self._epoch = epoch
        self._iterations = 0
        self._progress = None
        self._resume_skip = None
        self._resume_start = (epoch, position) if position else None

    def __repr__(self) -> str:
        mode = "shuffled" if self.shuffle else "sequential"
        return (
            f"CacheIterableDataset({len(self.paths)} cache(s), {mode}, seed={self.seed}, "
            f"rank={self.rank}/{self.world_size})"
        )


def _counted(samples: Iterator[Any], progress: dict[str, int]) -> Iterator[Sample]:
    make = Sample._make
    for item in samples:
        progress["yielded"] += 1
        yield make(item)


def _tensor(value: Any) -> Any:
    import numpy as np

    if isinstance(value, np.ndarray) and value.dtype != object:
        # torch has little use for uint64; ids fit int64.
        return torch.from_numpy(value.view(np.int64) if value.dtype == np.uint64 else value)
    if isinstance(value, tuple):
        return tuple(_tensor(part) for part in value)
    return value


def to_tensors(batch: pa.RecordBatch) -> dict[str, Any]:
    """{column name: tensor} of a record batch from `Dataset.iter_batches`
    or `Dataset.take`, viewing its buffers without a copy: the payload column
    `data` as a 2-D uint8 tensor when every payload has the same length, else
    a (values, offsets) pair of tensors; numeric columns as 1-D tensors
    (`cache_id`, `sample_id` as int64); strings as lists of str. The tensors
    share the batch's read-only memory: clone one before changing it in place."""
    return _tensors(batch)


_quiet = [False]  # torch's warning about read-only arrays has been met


def _tensors(batch: pa.RecordBatch, string_arrays: bool = False) -> dict[str, Any]:
    arrays = _to_numpy(batch, string_arrays)
    if _quiet[0]:
        return {name: _tensor(value) for name, value in arrays.items()}
    # The batch's memory is read-only; the tensors only read it. torch warns
    # about that once per process, so only the first conversion needs hushing.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The given NumPy array is not writable")
        tensors = {name: _tensor(value) for name, value in arrays.items()}
    _quiet[0] = any(isinstance(v, torch.Tensor) for v in tensors.values())
    return tensors


def _loader_tensors(batch: pa.RecordBatch) -> dict[str, Any]:
    # DataLoader's default conversion walks a list item by item (about 1 us
    # per string) but passes NumPy object arrays through as they are.
    return _tensors(batch, string_arrays=True)


def _worker_tensors(batch: pa.RecordBatch) -> dict[str, Any]:
    """`to_tensors(batch)` in memory the main process shares: a slot of this
    DataLoader worker's ring of shared memory (see brivane._batch_ring)."""
    from brivane import _batch_ring

    return _batch_ring.worker_batch(_to_numpy(batch, string_arrays=True))


_OUTPUTS = ("torch", "numpy", "arrow")


class CacheBatchDataset(CacheIterableDataset[Any]):
    """Ready batches for `DataLoader(dataset, batch_size=None)`: the workers
    of each process build every batch natively, so no sample becomes a
    Python object and DataLoader worker processes hand over whole batches.

    Takes the arguments of `CacheIterableDataset`, with these differences:

    batch_size: samples per batch (required). Batches are the local batches
        of the dealing described in the module docstring, so ranks and
        DataLoader workers split the same topology-free stream, every rank
        yields the same number of batches, and the last global batch is
        padded by wrapping around (or dropped with drop_last=True); a padded
        last batch may be shorter than batch_size.
    columns: the metadata columns to build (default all; [] for none).
    output: "torch" (default) yields `to_tensors(batch)` dicts, except that
        string columns are NumPy object arrays (DataLoader passes them through
        as they are, where it would walk a list string by string); "numpy"
        `brivane.to_numpy(batch)` dicts; "arrow" the `pyarrow.RecordBatch`.
    transform: optional function applied to every batch in the worker.

    `len()` is the number of batches this rank yields per epoch.
    `state_dict` / `load_state_dict` and `global_state` / `load_global_state`
    work as in `CacheIterableDataset` (states count samples; `global_state`
    counts batches).

    In DataLoader worker processes each batch's tensors are placed in a slot
    of the worker's ring of shared memory, and the main process's tensors view
    that slot without a copy (they are writable, and the slot is reused only
    once every tensor made from it is gone). Batches beyond the ring's slots,
    when the consumer keeps many, travel DataLoader's usual way.
    """

    def __init__(
        self,
        paths: StrPath | Iterable[StrPath],
        *,
        batch_size: int,
        columns: Iterable[str] | None = None,
        output: str = "torch",
        transform: Callable[[Any], Any] | None = None,
        **kwargs: Any,
    ) -> None:
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size <= 0:
            raise ValueError(f"batch_size must be a positive int, got {batch_size!r}")
        if output not in _OUTPUTS:
            raise ValueError(f"output must be one of {', '.join(map(repr, _OUTPUTS))}, got {output!r}")
        super().__init__(paths, batch_size=batch_size, **kwargs)
        self.columns = None if columns is None else list(columns)
        if self.columns is not None:
            known = [field.name for field in self._infos[0].schema]
            for name in self.columns:
                if name not in known:
                    raise ValueError(
                        f"unknown metadata column {name!r} (the schema has {', '.join(known) or 'no metadata columns'})"
                    )
        self.output = output
        self.batch_transform = transform

    def __len__(self) -> int:
        """Batches this rank yields per epoch, over all its DataLoader workers."""
        return self._dealing(self._current_epoch()).rank_batches()

    def __iter__(self) -> Iterator[Any]:
        state, epoch, dealing, patterns, skip, progress = self._begin()
        batches = state.iterate_batches(epoch, dealing.epoch_len, patterns, skip, self.columns)
        in_worker = torch.utils.data.get_worker_info() is not None
        convert: Callable[[pa.RecordBatch], Any] | None = None
        if self.output == "torch":
            convert = _worker_tensors if in_worker else _loader_tensors
        elif self.output == "numpy":
            convert = to_numpy
        return _counted_batches(batches, progress, convert, self.batch_transform)

    def __repr__(self) -> str:
        return "CacheBatchDataset" + super().__repr__()[len("CacheIterableDataset") :]


def _counted_batches(
    batches: Iterator[pa.RecordBatch],
    progress: dict[str, int],
    convert: Callable[[pa.RecordBatch], Any] | None,
    transform: Callable[[Any], Any] | None,
) -> Iterator[Any]:
    for batch in batches:
        progress["yielded"] += batch.num_rows
        item: Any = batch if convert is None else convert(batch)
        yield item if transform is None else transform(item)

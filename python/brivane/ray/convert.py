"""`write_caches`: cache sources written by Ray tasks, each source by its own
`write_cache` call in single mode."""

import os
from collections.abc import Iterable
from typing import Any, Literal, cast

import ray

import _brivane
import _brivane_internal

from ..config import WriterConfig
from ..sources import SourceLike
from ..writer import SourceResult, validate_source_paths
from .progress import ConversionProgress
from .task import task_config, task_runtime

__all__ = ["write_caches"]

# (status, name, detail, samples in the cache)
_TaskResult = tuple[str, str, str, int]


def _write_source(
    runtime: _brivane.DatasetRuntime,
    source: SourceLike,
    label: str,
    base: str,
    config: WriterConfig,
    reuse_existing: bool,
    count_samples: bool,
) -> _TaskResult:
    """One source of a task: `write_cache` in single mode. A retried task finds
    the staging directory of the failed attempt and starts the cache afresh;
    a cache published by an earlier attempt or run is reused."""
    if isinstance(source, list):  # the native call would take it for many sources
        return "error", label, "a cache source must not be a list", 0
    [(status, name, detail)] = _brivane.write_cache(runtime, source, base, config, reuse_existing)
    if status != "success":
        # Single mode names a source without a usable name after position 0.
        return status, label if name == "source[0]" else name, detail, 0
    return status, name, detail, _sample_count(detail) if count_samples else 0


def _sample_count(cache: str) -> int:
    try:
        count = _brivane_internal.read_manifest(cache)["sample_count"]
    except (OSError, RuntimeError, ValueError):  # reused without being read: anything may be there
        return 0
    return count if isinstance(count, int) else 0


def _write_sources(
    group: list[tuple[SourceLike, int, str]], base: str, config: WriterConfig, reuse_existing: bool
) -> list[_TaskResult]:
    """The body of one task: its sources one after another, each published
    (or failed) on its own before the next starts.

    Right after a cache is written every bit of Python runs on cold caches,
    and a small cache takes about a millisecond: what the sources share (the
    runtime, the settings) is looked up once per task, and the sample count
    (a manifest read) is only taken for a progress bar that shows it."""
    runtime = task_runtime()
    # The settings differ between caches only in the name of a profiling report.
    shared = task_config(config, "") if config.profiler.path is None else None
    return [
        _write_source(
            runtime,
            source,
            label,
            base,
            shared if shared is not None else task_config(config, label),
            reuse_existing,
            config.show_progress,
        )
        for source, _, label in group
    ]


_write_task = ray.remote(_write_sources)

# A Ray task costs a few milliseconds on the driver and the node (more than
# writing a small cache): many small sources go to a task together, enough of
# them that every CPU still gets this many tasks to balance the load. On 2
# CPUs, 2,000 caches of 400 KB: 16 tasks per CPU 1.48-1.62x the throughput of
# one process, 48 per CPU 1.16-1.23x, 4 per CPU 1.61-1.70x.
_TASKS_PER_CPU = 4
_MAX_SOURCES_PER_TASK = 256


def _sources_per_task(sources: int, cpus: int, reuse_existing: bool) -> int:
    # A retried task writes its whole group again: without reuse_existing its
    # sources published by the failed attempt would be refused.
    if not reuse_existing:
        return 1
    return max(1, min(_MAX_SOURCES_PER_TASK, sources // (max(1, cpus) * _TASKS_PER_CPU)))


def _label(source: object, index: int) -> str:
    name = getattr(source, "name", None)
    return name if isinstance(name, str) and name else f"source[{index}]"


def _source_list(sources: object) -> list[Any]:
    if hasattr(sources, "name") or isinstance(sources, (str, bytes)) or not isinstance(sources, Iterable):
        raise TypeError(
            f"sources must be a collection of cache sources, got {type(sources).__name__}"
            + (" (put a single source in a list)" if hasattr(sources, "name") else "")
        )
    return list(sources)


def _collect(ref: "ray.ObjectRef[list[_TaskResult]]") -> list[tuple[SourceResult, int]] | ray.exceptions.RayError:
    """The task's results, or the error that ended it for good (its worker
    died on every attempt, or it was cancelled): whatever it staged then
    stays out of sight."""
    try:
        return [
            (SourceResult(cast(Literal["success", "error"], status), name, detail), samples)
            for status, name, detail, samples in ray.get(ref)
        ]
    except ray.exceptions.RayError as error:
        return error


def write_caches(
    sources: Iterable[SourceLike],
    base: str | os.PathLike[str],
    *,
    config: WriterConfig,
    reuse_existing: bool = True,
    max_concurrency: int | None = None,
    ray_remote_args: dict[str, Any] | None = None,
) -> list[SourceResult]:
    """Writes every source into its own cache `base`/name, one Ray task per
    source, and returns one result per source in input order.

    The destinations are checked for duplicates first (`validate_source_paths`);
    then each source is written by `write_cache` in a task on a runtime with
    one thread per CPU of the task (`ray_remote_args`, default
    `{"num_cpus": 1}`, are passed to the task's `.options()`, e.g. `num_cpus`,
    `max_retries`, `memory`). `base` must be a path every node sees (a shared
    file system). A source that fails gives an "error" result and the others
    go on; a task Ray retries after its worker died starts its cache afresh,
    and with `reuse_existing` (the default) a run submitted again after a
    crash skips every cache already published. At most `max_concurrency`
    tasks are in flight (default: four per CPU of the cluster, at least 8).

    With `reuse_existing`, many small sources share a task (up to 256, while
    every CPU of the cluster still gets 4 tasks), since a Ray task costs
    more than writing a small cache; each source is still written and
    published on its own. When such a task fails for good, its sources are
    tried again one per task, so that one source that kills its worker fails
    alone (the others reuse what the failed task published).

    Sources travel to the tasks by pickling (cloudpickle, so lambdas and
    closures work): make them describe where to read samples (paths, keys,
    a function) rather than hold the samples, and never a one-shot generator.
    `config.show_progress` draws the run's progress (caches and samples done)
    on the driver.
    """
    if not isinstance(config, WriterConfig):
        raise TypeError(f"config must be a WriterConfig, got {type(config).__name__}")
    if not isinstance(reuse_existing, bool):
        raise TypeError(f"reuse_existing must be a bool, got {type(reuse_existing).__name__}")
    if max_concurrency is not None:
        if isinstance(max_concurrency, bool) or not isinstance(max_concurrency, int):
            raise TypeError(f"max_concurrency must be an int, got {type(max_concurrency).__name__}")
        if max_concurrency <= 0:
            raise ValueError(f"max_concurrency must be greater than zero, got {max_concurrency}")
    source_list = _source_list(sources)
    base_text = os.fspath(base)
    if not isinstance(base_text, str):
        raise TypeError("base must be a str path, not bytes")
    validate_source_paths(source_list, base_text)
    if not source_list:
        return []
    if not ray.is_initialized():
        ray.init()  # as Ray's own first .remote() would: RAY_ADDRESS or a local cluster
    cluster: dict[str, float] = ray.cluster_resources()  # type: ignore[no-untyped-call]
    cpus = int(cluster.get("CPU", 1))
    if max_concurrency is None:
        # Enough queued work that no worker waits for the driver to notice a
        # finished task, without holding every pickled source at once.
        max_concurrency = max(8, 4 * cpus)
    task = _write_task.options(**{"num_cpus": 1, **(ray_remote_args or {})})
    labels = [_label(source, i) for i, source in enumerate(source_list)]
    size = _sources_per_task(len(source_list), cpus, reuse_existing)
    # Groups of input positions, in input order; a failed group comes back as singles.
    queue = [list(range(start, min(start + size, len(source_list)))) for start in range(0, len(source_list), size)]
    queue.reverse()  # popped from the end
    results: list[SourceResult | None] = [None] * len(source_list)
    progress = ConversionProgress(len(source_list), enabled=config.show_progress)
    pending: dict["ray.ObjectRef[list[_TaskResult]]", list[int]] = {}
    try:
        while queue or pending:
            while queue and len(pending) < max_concurrency:
                group = queue.pop()
                try:
                    ref = task.remote(
                        [(source_list[i], i, labels[i]) for i in group], base_text, config, reuse_existing
                    )
                except Exception as error:
                    for i in group:  # name the source that cannot travel
                        try:
                            ray.put(source_list[i])
                        except Exception:
                            raise TypeError(
                                f"cache source {labels[i]!r} cannot be sent to a Ray task: {error}"
                            ) from error
                    raise
                pending[ref] = group
            ray.wait(list(pending), num_returns=1)
            ready, _ = ray.wait(list(pending), num_returns=len(pending), timeout=0)
            for ref in ready:
                group = pending.pop(ref)
                outcome = _collect(ref)
                if isinstance(outcome, ray.exceptions.RayError):
                    if len(group) > 1:
                        queue.extend([i] for i in reversed(group))
                        continue
                    outcome = [(SourceResult("error", labels[group[0]], f"Ray task failed: {outcome}"), 0)]
                for i, (result, samples) in zip(group, outcome):
                    results[i] = result
                    progress.advance(result.ok, samples)
    except BaseException:
        # Interrupted, or a source could not be shipped: stop what runs. Each
        # task runs in a worker process of its own, which is ended: a polite
        # cancel would not reach a source blocked in a read. What a killed
        # task staged stays out of sight under base/tmp until the next run.
        for ref in pending:
            ray.cancel(ref, force=True)
        raise
    finally:
        progress.close()
    return cast(list[SourceResult], results)

"""What runs inside a Ray task: a runtime sized to the task's CPUs and the
writer settings a task uses."""

import dataclasses
import math
import os

import ray

import _brivane

from ..config import ProfilerConfig, WriterConfig

__all__ = ["task_runtime", "task_config"]

# One runtime per worker process and size: Ray reuses worker processes for
# many tasks, and a runtime's threads are cheap to keep and costly to start.
_RUNTIMES: dict[int, _brivane.DatasetRuntime] = {}


def task_cpus() -> int:
    """Whole CPUs Ray assigned to the running task (at least one)."""
    resources: dict[str, float] = ray.get_runtime_context().get_assigned_resources()  # type: ignore[no-untyped-call]
    return max(1, math.ceil(resources.get("CPU", 1.0)))


def task_runtime() -> _brivane.DatasetRuntime:
    workers = task_cpus()
    runtime = _RUNTIMES.get(workers)
    if runtime is None:
        runtime = _RUNTIMES[workers] = _brivane.DatasetRuntime(workers)
    return runtime


def task_config(config: WriterConfig, name: str) -> WriterConfig:
    """`config` as one task uses it: no terminal progress (the driver shows the
    run's progress) and, when profiling, a report per cache next to the
    configured path (report.json -> report.NAME.json)."""
    profiler = config.profiler
    if profiler.path is not None:
        root, ext = os.path.splitext(os.fspath(profiler.path))
        # A valid name is one plain segment, perhaps followed by "/" or "/.".
        profiler = ProfilerConfig(f"{root}.{name.split('/')[0]}{ext}")
    return dataclasses.replace(config, show_progress=False, profiler=profiler)

"""Writing caches: typed wrappers over the native writer."""

import os
import shutil
import tempfile
from collections.abc import Iterable
from typing import Literal, NamedTuple, cast

import _brivane

from ._runtime import make_runtime
from ._typing import StrPath
from .config import WriterConfig
from .remote import RemoteLocation, StorageOptions, is_remote, remote_exists, upload_cache
from .sources import SourceLike

__all__ = ["SourceResult", "WriteError", "check_results", "write_cache", "validate_source_paths"]


class SourceResult(NamedTuple):
    """Outcome of one source: `status` is "success" or "error"; `detail` is the
    cache directory on success and the reason on error."""

    status: Literal["success", "error"]
    name: str
    detail: str

    @property
    def ok(self) -> bool:
        return self.status == "success"

    @property
    def path(self) -> str | None:
        """The cache directory, when the source succeeded."""
        return self.detail if self.ok else None


class WriteError(RuntimeError):
    """Raised by `write_cache` (and `check_results`) when some sources failed.
    `failed` lists their results; `results` all of them, in source order."""

    def __init__(self, failed: list[SourceResult], results: list[SourceResult] | None = None) -> None:
        self.failed = failed
        self.results = list(failed) if results is None else results
        lines = [f"{r.name}: {r.detail}" for r in failed]
        super().__init__(f"{len(failed)} cache source(s) failed: " + "; ".join(lines))


def _as_native_sources(sources: object) -> object:
    # The native writer takes a list, or one source object: keep both shapes,
    # and turn any other collection of sources into a list.
    if isinstance(sources, list) or hasattr(sources, "name"):
        return sources
    if isinstance(sources, (str, bytes)) or not isinstance(sources, Iterable):
        raise TypeError(
            f"sources must be a cache source or an iterable of them, got {type(sources).__name__}"
        )
    return list(sources)


def write_cache(
    sources: SourceLike | Iterable[SourceLike],
    base_dir: StrPath,
    config: WriterConfig | None = None,
    *,
    runtime: _brivane.DatasetRuntime | None = None,
    reuse_existing: bool = False,
    raise_on_error: bool = True,
    storage_options: StorageOptions | None = None,
    staging_dir: StrPath | None = None,
) -> list[SourceResult]:
    """Writes every source into its own cache directory `base_dir`/name.

    `base_dir` may be a URI on object storage (s3://, gs://, abfs://,
    hdfs://, file://, with `storage_options` such as endpoint_override): each
    cache is then written and finished locally (under `staging_dir`, default
    the system's temporary directory) and uploaded with its manifest.json
    last, so it exists remotely only once complete; an upload that fails
    removes what it uploaded. Its result's detail is the cache's URI.

    Sources are written one after another; a source that fails (bad sample,
    exception in its iterator, existing destination, a destination another
    thread or process is writing, ...) does not stop the others. Once all are
    done, a failure raises WriteError (its `results` hold every source's
    outcome); with `raise_on_error=False` the "error" results are returned
    instead, for `check_results` or your own handling. Each cache appears at its final
    path in one rename only once it is complete. With `reuse_existing`, an
    existing destination is kept (re-validated first when
    `config.validate_cache` is set) instead of being an error.

    `sources` may be one source (giving one result) or a collection of them
    (giving one result per source, in order). `runtime` defaults to a fresh
    runtime with one worker per available CPU.
    """
    for name, flag in (("reuse_existing", reuse_existing), ("raise_on_error", raise_on_error)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, got {type(flag).__name__}")
    native_sources = _as_native_sources(sources)
    base = os.fspath(base_dir)
    if not isinstance(base, str):
        raise TypeError("base_dir must be a str path, not bytes")
    if is_remote(base):
        typed = _write_remote(
            native_sources,
            RemoteLocation.parse(base, storage_options),
            config if config is not None else WriterConfig(),
            runtime if runtime is not None else make_runtime(None),
            reuse_existing,
            staging_dir,
        )
        return check_results(typed) if raise_on_error else typed
    results = _brivane.write_cache(
        runtime if runtime is not None else make_runtime(None),
        native_sources,
        base,
        config if config is not None else WriterConfig(),
        reuse_existing,
    )
    typed = [SourceResult(cast(Literal["success", "error"], status), name, detail) for status, name, detail in results]
    return check_results(typed) if raise_on_error else typed


def _write_remote(
    native_sources: object,
    location: RemoteLocation,
    config: WriterConfig,
    runtime: _brivane.DatasetRuntime,
    reuse_existing: bool,
    staging_dir: StrPath | None,
) -> list[SourceResult]:
    """write_cache into a local staging base, then each finished cache uploaded."""
    sources = native_sources if isinstance(native_sources, list) else [native_sources]
    staging = tempfile.mkdtemp(prefix="brivane-publish-", dir=None if staging_dir is None else os.fspath(staging_dir))
    try:
        _brivane.validate_source_paths(sources, staging)
        # A cache already published is kept or refused before anything is written.
        known: dict[int, SourceResult] = {}
        to_write = []
        for position, source in enumerate(sources):
            name = getattr(source, "name", None)
            if isinstance(name, str) and name and "/" not in name and remote_exists(location.child(name)):
                target = location.child(name).shown
                known[position] = (
                    SourceResult("success", name, target)
                    if reuse_existing
                    else SourceResult("error", name, f"destination already holds a cache: {target}")
                )
            else:
                to_write.append(source)
        written = iter(_brivane.write_cache(runtime, to_write, staging, config, False) if to_write else [])
        results = []
        for position in range(len(sources)):
            if position in known:
                results.append(known[position])
                continue
            status, name, detail = next(written)
            if status != "success":
                results.append(SourceResult("error", name, detail))
                continue
            destination = location.child(name)
            try:
                upload_cache(detail, destination)
            except (OSError, ValueError) as error:
                results.append(SourceResult("error", name, str(error)))
            else:
                results.append(SourceResult("success", name, destination.shown))
            shutil.rmtree(detail, ignore_errors=True)  # staged caches never pile up
        return results
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def check_results(results: Iterable[SourceResult]) -> list[SourceResult]:
    """Returns `results` as a list, raising WriteError if any source failed."""
    results = list(results)
    failed = [r for r in results if not r.ok]
    if failed:
        raise WriteError(failed, results)
    return results


def validate_source_paths(sources: Iterable[SourceLike], base_dir: StrPath) -> None:
    """Raises ValueError if two sources would be written to the same directory
    under `base_dir`. Useful before handing single sources to several
    processes; `write_cache` runs the same check on the sources it is given."""
    base = os.fspath(base_dir)
    if not isinstance(base, str):
        raise TypeError("base_dir must be a str path, not bytes")
    _brivane.validate_source_paths(list(sources), base)

"""Caches on object storage (S3, GCS, Azure, HDFS, or file:// URIs) through
Arrow's filesystem layer.

Reading copies each cache's manifest, index and metadata table into a local
directory and lets the native shard store fetch every shard whole, verified
against the manifest, on first need or ahead of it. Publishing uploads a
finished local cache with its manifest last: an object store has no rename,
so a remote cache exists once its manifest does.
"""

import atexit
import concurrent.futures
import hashlib
import os
import random
import shutil
import tempfile
import time
import urllib.parse
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any, TypeVar


import _brivane_internal

from .cache_dirs import INDEX_FILE as INDEX
from .cache_dirs import MANIFEST_FILE as MANIFEST
from .cache_dirs import METADATA_FILE as METADATA
from .cache_dirs import STAGING_DIR

__all__ = [
    "REMOTE_SCHEMES",
    "StorageOptions",
    "RemoteLocation",
    "is_remote",
    "default_cache_dir",
    "read_remote_manifest",
    "remote_exists",
    "remote_caches",
    "remote_file_sizes",
    "upload_cache",
    "download_cache",
    "CacheSite",
    "prepare_sites",
    "LocalMirror",
]

#: URI schemes read through Arrow's filesystems.
REMOTE_SCHEMES = ("s3", "gs", "gcs", "abfs", "abfss", "hdfs", "viewfs", "file")

#: Options of Arrow's filesystem URIs (for S3: endpoint_override, region,
#: scheme, allow_bucket_creation, ...); access_key and secret_key become the
#: URI's credentials.
StorageOptions = Mapping[str, str | int | bool]

SHARDS = "shards"

T = TypeVar("T")


def _pafs() -> Any:
    """pyarrow.fs, imported on first use: a process that reads only local
    caches never loads the object store clients."""
    import pyarrow.fs  # type: ignore[import-untyped]

    return pyarrow.fs


def is_remote(path: object) -> bool:
    """Whether `path` is a URI of a filesystem Arrow reads (s3://, gs://, ...)."""
    if not isinstance(path, str) or "://" not in path:
        return False
    return path.split("://", 1)[0].lower() in REMOTE_SCHEMES


def default_cache_dir() -> str:
    """Where fetched shards are kept unless told otherwise: the user's cache
    directory ($XDG_CACHE_HOME or ~/.cache) /brivane/remote."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "brivane", "remote")


@dataclass(frozen=True)
class RemoteLocation:
    """A directory on object storage: `uri` carries the options (and
    credentials) Arrow needs, `shown` is the plain URI for messages."""

    uri: str
    shown: str
    options: dict[str, str] = field(default_factory=dict, compare=False)

    @classmethod
    def parse(cls, uri: str, options: StorageOptions | None = None) -> "RemoteLocation":
        parts = urllib.parse.urlsplit(uri)
        if not parts.scheme or parts.scheme.lower() not in REMOTE_SCHEMES:
            raise ValueError(f"not an object storage URI: {uri}")
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        merged: dict[str, str] = {}
        for key, value in {**query, **dict(options or {})}.items():
            if isinstance(value, bool):
                value = "true" if value else "false"
            merged[str(key)] = str(value)
        netloc = parts.netloc.rsplit("@", 1)[-1]
        access = merged.pop("access_key", None) or (urllib.parse.unquote(parts.username) if parts.username else None)
        secret = merged.pop("secret_key", None) or (urllib.parse.unquote(parts.password) if parts.password else None)
        path = parts.path.rstrip("/")
        shown = urllib.parse.urlunsplit((parts.scheme, netloc, path, "", ""))
        auth = ""
        if access is not None:
            auth = urllib.parse.quote(access, safe="") + ":" + urllib.parse.quote(secret or "", safe="") + "@"
        full = urllib.parse.urlunsplit((parts.scheme, auth + netloc, path, urllib.parse.urlencode(merged), ""))
        return cls(full, shown, {k: v for k, v in merged.items()})

    def child(self, name: str) -> "RemoteLocation":
        parts = urllib.parse.urlsplit(self.uri)
        path = parts.path.rstrip("/") + "/" + name
        return RemoteLocation(
            urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, parts.query, "")),
            self.shown.rstrip("/") + "/" + name,
            self.options,
        )

    def filesystem(self) -> tuple[Any, str]:
        """The pyarrow.fs filesystem and the path within it."""
        try:
            fs, path = _pafs().FileSystem.from_uri(self.uri)
        except (ValueError, OSError) as error:
            raise ValueError(f"cannot use {self.shown}: {error}") from None
        return fs, path.rstrip("/")


_PERMANENT = ("does not exist", "NO_SUCH", "[code 404]", "ACCESS_DENIED", "[code 403]", "[code 400]",
              "INVALID_ACCESS_KEY", "SIGNATURE_DOES_NOT_MATCH", "Not a file", "not a file",
              "No such file or directory", "Permission denied")


def _is_transient(error: BaseException) -> bool:
    if isinstance(error, FileNotFoundError) or not isinstance(error, OSError):
        return False
    text = str(error)
    return not any(marker in text for marker in _PERMANENT)


def _retrying(action: Callable[[], T], attempts: int = 8, first_backoff: float = 0.05) -> T:
    """`action()`, repeated with jittered backoff while it fails transiently."""
    backoff = first_backoff
    for attempt in range(1, attempts + 1):
        try:
            return action()
        except OSError as error:
            if attempt == attempts or not _is_transient(error):
                raise
        time.sleep(random.uniform(backoff / 2, backoff))
        backoff = min(backoff * 2, 2.0)
    raise AssertionError("unreachable")


def _read_object(fs: Any, path: str, shown: str) -> bytes:
    def read() -> bytes:
        with fs.open_input_stream(path) as stream:
            data: bytes = stream.read()
            return data

    try:
        return _retrying(read)
    except FileNotFoundError:
        raise FileNotFoundError(f"no such object: {shown}") from None
    except OSError as error:
        raise OSError(f"failed to fetch {shown}: {error}") from None


def _exists(fs: Any, path: str) -> bool:
    info = _retrying(lambda: fs.get_file_info(path))
    return bool(info.type == _pafs().FileType.File)


def _manifest_at(fs: Any, path: str, location: RemoteLocation) -> tuple[bytes, dict[str, Any]] | None:
    """The manifest.json bytes and checked manifest of the cache at `path`
    (one request, no separate look for whether it exists), or None when
    there is no manifest."""
    shown = location.child(MANIFEST).shown
    try:
        data = _read_object(fs, f"{path}/{MANIFEST}", shown)
    except FileNotFoundError:
        return None
    try:
        manifest = _brivane_internal.parse_manifest(data)
    except (ValueError, RuntimeError) as error:
        raise ValueError(f"malformed manifest {shown}: {error}") from None
    return data, manifest


def read_remote_manifest(location: RemoteLocation) -> tuple[bytes, dict[str, Any]]:
    """The manifest.json bytes of a remote cache and the checked manifest."""
    fs, path = location.filesystem()
    found = _manifest_at(fs, path, location)
    if found is None:
        raise ValueError(f"not a cache (no manifest.json): {location.shown}")
    return found


def remote_exists(location: RemoteLocation) -> bool:
    """Whether a published cache (its manifest) is at `location`."""
    fs, path = location.filesystem()
    return _exists(fs, f"{path}/{MANIFEST}")


def remote_file_sizes(location: RemoteLocation, names: Iterable[str]) -> dict[str, int]:
    """Sizes of the named files of a remote cache; missing ones are left out."""
    fs, path = location.filesystem()
    infos = _retrying(lambda: fs.get_file_info([f"{path}/{name}" for name in names]))
    files = _pafs().FileType.File
    return {info.base_name: int(info.size) for info in infos if info.type == files}


@dataclass(frozen=True)
class _PublishedCache:
    location: RemoteLocation
    path: str  # within the filesystem
    manifest_bytes: bytes
    manifest: dict[str, Any]


def _published_caches(fs: Any, path: str, location: RemoteLocation) -> list[_PublishedCache]:
    """The cache at `location` (reached as `path` on `fs`), or, when it is a
    base directory, every published cache directly in it, in name order;
    each with its manifest."""
    found = _manifest_at(fs, path, location)
    if found is not None:
        return [_PublishedCache(location, path, *found)]
    pafs = _pafs()
    selector = pafs.FileSelector(path, allow_not_found=True)
    entries = _retrying(lambda: fs.get_file_info(selector))
    names = sorted(
        entry.base_name for entry in entries if entry.type == pafs.FileType.Directory and entry.base_name != STAGING_DIR
    )
    caches = []
    for name in names:
        child = location.child(name)
        found = _manifest_at(fs, f"{path}/{name}", child)
        if found is not None:
            caches.append(_PublishedCache(child, f"{path}/{name}", *found))
    if not caches:
        raise ValueError(f"not a cache (no manifest.json): {location.shown}")
    return caches


def remote_caches(location: RemoteLocation) -> list[RemoteLocation]:
    """The cache at `location`, or, when it is a base directory, every
    published cache directly in it, in name order."""
    fs, path = location.filesystem()
    return [cache.location for cache in _published_caches(fs, path, location)]


def _local_files(cache_dir: str) -> list[str]:
    """The files of a finished local cache, relative, manifest.json last."""
    shard_dir = os.path.join(cache_dir, SHARDS)
    shards = sorted(os.listdir(shard_dir)) if os.path.isdir(shard_dir) else []
    return [f"{SHARDS}/{name}" for name in shards] + [INDEX, METADATA, MANIFEST]


def upload_cache(cache_dir: str, location: RemoteLocation, *, chunk: int = 8 << 20) -> None:
    """Uploads the finished cache `cache_dir` to `location`, manifest.json
    last. Refuses a destination that already holds a cache. On failure every
    object uploaded so far is removed again and the error raised."""
    if not os.path.isfile(os.path.join(cache_dir, MANIFEST)):
        raise ValueError(f"not a cache directory (no manifest.json): {cache_dir}")
    fs, path = location.filesystem()
    if _exists(fs, f"{path}/{MANIFEST}"):
        raise ValueError(f"destination already holds a cache: {location.shown}")
    uploaded: list[str] = []
    try:
        for rel in _local_files(cache_dir):
            target = f"{path}/{rel}"

            def put(rel: str = rel, target: str = target) -> None:
                with open(os.path.join(cache_dir, rel), "rb") as source, fs.open_output_stream(target) as sink:
                    while block := source.read(chunk):
                        sink.write(block)

            uploaded.append(target)
            try:
                _retrying(put)
            except OSError as error:
                raise OSError(f"failed to upload {location.child(rel).shown}: {error}") from None
    except BaseException:
        # Manifest last: until it is there no reader takes the rest for a cache.
        for target in reversed(uploaded):
            try:
                fs.delete_file(target)
            except OSError:
                pass
        raise


def download_cache(location: RemoteLocation, dest: str) -> str:
    """Copies the remote cache into the new local directory `dest` (every
    file, manifest last), for tools that read a whole cache such as verify."""
    data, manifest = read_remote_manifest(location)
    fs, path = location.filesystem()
    os.makedirs(os.path.join(dest, SHARDS))
    for rel in [f"{SHARDS}/{s['name']}" for s in manifest["shards"]] + [INDEX, METADATA]:
        body = _read_object(fs, f"{path}/{rel}", location.child(rel).shown)
        with open(os.path.join(dest, rel), "wb") as out:
            out.write(body)
    with open(os.path.join(dest, MANIFEST), "wb") as out:
        out.write(data)
    return dest


def _write_verified(directory: str, name: str, data: bytes) -> None:
    # A temporary name first: the final name only ever holds verified bytes.
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(tmp, os.path.join(directory, name))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _fetch_small_files(fs: Any, cache: _PublishedCache, cache_dir: str) -> str:
    """The local directory mirroring one remote cache: its manifest, index
    and metadata table, each checked against the manifest. Named after the
    URI and the manifest's digest, so a cache replaced remotely gets a new
    directory and a verified file is never mixed with another version's."""
    location, data, manifest = cache.location, cache.manifest_bytes, cache.manifest
    key = hashlib.sha256(location.shown.encode() + b"\0" + hashlib.sha256(data).digest()).hexdigest()[:32]
    local = os.path.join(cache_dir, key)
    os.makedirs(local, exist_ok=True)
    manifest_path = os.path.join(local, MANIFEST)
    if os.path.isfile(manifest_path):
        return local  # written after the files it vouches for

    def fetch(name: str, digest: str) -> bytes:
        shown = location.child(name).shown
        body = _read_object(fs, f"{cache.path}/{name}", shown)
        if hashlib.sha256(body).hexdigest() != digest:
            raise ValueError(f"checksum mismatch for {shown}")
        return body

    # Both requests at once: each is mostly waiting for the store.
    files = ((INDEX, manifest["index_sha256"]), (METADATA, manifest["metadata_sha256"]))
    with concurrent.futures.ThreadPoolExecutor(len(files)) as pool:
        bodies = [(name, pool.submit(fetch, name, digest)) for name, digest in files]
        for name, body in bodies:
            _write_verified(local, name, body.result())
    _write_verified(local, MANIFEST, data)
    return local


_exit_hook_registered = False


def _close_stores_at_exit() -> None:
    # Registered after pyarrow's own exit hook, so it runs before the object
    # store client shuts down: no download is left running into it.
    _brivane_internal.close_shard_stores()


@dataclass(frozen=True)
class CacheSite:
    """One cache of a dataset: the local directory the native reader opens
    and, for a cache on object storage, where its shards come from."""

    local: str
    remote: RemoteLocation | None = None

    @property
    def shown(self) -> str:
        return self.remote.shown if self.remote is not None else self.local


def prepare_sites(
    paths: Iterable[str], *, storage_options: StorageOptions | None, cache_dir: str | os.PathLike[str] | None
) -> list[CacheSite]:
    """Each path as the caches it names; every remote cache's manifest, index
    and metadata table fetched and verified into its local directory."""
    root = os.fspath(cache_dir) if cache_dir is not None else default_cache_dir()
    sites = []
    for path in paths:
        if not is_remote(path):
            sites.append(CacheSite(path))
            continue
        location = RemoteLocation.parse(path, storage_options)
        fs, base = location.filesystem()
        for cache in _published_caches(fs, base, location):
            sites.append(CacheSite(_fetch_small_files(fs, cache, root), cache.location))
    return sites


@dataclass
class LocalMirror:
    """The shard store behind one dataset's caches on object storage, and
    its supplies while the dataset is being opened."""

    store: Any
    sites: list[CacheSite]
    supplies: list[tuple[str, Any]]

    @property
    def paths(self) -> list[str]:
        """What the native reader opens."""
        return [site.local for site in self.sites]

    @property
    def shown(self) -> list[str]:
        """What the user named: a URI for each remote cache."""
        return [site.shown for site in self.sites]

    @classmethod
    def attach(cls, sites: list[CacheSite], *, cache_limit: int | None, fetchers: int = 4) -> "LocalMirror":
        """A shard store for `sites` (in this process: after a fork, call again)."""
        global _exit_hook_registered
        if cache_limit is not None and (
            isinstance(cache_limit, bool) or not isinstance(cache_limit, int) or cache_limit <= 0
        ):
            raise ValueError(f"cache_limit must be a positive number of bytes or None, got {cache_limit!r}")
        store = _brivane_internal.open_shard_store(cache_limit or 0, fetchers)
        mirror = cls(store, sites, [])
        if not _exit_hook_registered:
            atexit.register(_close_stores_at_exit)
            _exit_hook_registered = True
        if any(site.remote is not None and site.remote.uri.startswith("s3://") for site in sites):
            # The native store makes its S3 clients from the library pyarrow set up.
            _pafs().ensure_s3_initialized()
        try:
            for site in sites:
                if site.remote is not None:
                    supply = _brivane_internal.attach_remote_cache(store, site.local, site.remote.uri, site.remote.shown)
                    mirror.supplies.append((site.local, supply))
        except BaseException:
            mirror.detach()
            raise
        return mirror

    @classmethod
    def open(
        cls,
        paths: Iterable[str],
        *,
        storage_options: StorageOptions | None,
        cache_dir: str | os.PathLike[str] | None,
        cache_limit: int | None,
        fetchers: int = 4,
    ) -> "LocalMirror":
        sites = prepare_sites(paths, storage_options=storage_options, cache_dir=cache_dir)
        return cls.attach(sites, cache_limit=cache_limit, fetchers=fetchers)

    def detach(self) -> None:
        """Opening is over: the supplies stay with the caches opened on them."""
        for local, supply in self.supplies:
            _brivane_internal.detach_remote_cache(local, supply)
        self.supplies = []

    def stats(self) -> dict[str, int]:
        """Shards fetched, reused and evicted, and bytes kept, so far."""
        return dict(_brivane_internal.shard_store_stats(self.store))


def remove_local(path: str) -> None:
    shutil.rmtree(path, ignore_errors=True)

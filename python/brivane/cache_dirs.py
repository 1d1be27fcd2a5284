"""Where caches live: a base directory holds published caches side by side
(`base`/name, each with its manifest.json) next to the writer's staging
directory `base`/tmp."""

import os

__all__ = [
    "MANIFEST_FILE",
    "INDEX_FILE",
    "METADATA_FILE",
    "STAGING_DIR",
    "is_cache_dir",
    "published_caches",
    "expand_base_dir",
]

# A cache directory's files (the native layout in cache/format.h and
# docs/format.md); the manifest is written last.
MANIFEST_FILE = "manifest.json"
INDEX_FILE = "index.bin"
METADATA_FILE = "metadata.arrow"
#: The writer stages every cache under this subdirectory of the base.
STAGING_DIR = "tmp"


def is_cache_dir(path: str) -> bool:
    """Whether `path` is a published cache: a directory with a manifest.json
    (written last and published with the whole directory in one rename)."""
    return os.path.isfile(os.path.join(path, MANIFEST_FILE))


def published_caches(base: str) -> list[str]:
    """Every published cache directly under `base`, in name order; the staging
    directory and entries that are not caches are left out."""
    with os.scandir(base) as entries:
        names = sorted(
            entry.name
            for entry in entries
            if entry.name != STAGING_DIR and entry.is_dir() and is_cache_dir(entry.path)
        )
    return [os.path.join(base, name) for name in names]


def expand_base_dir(path: str) -> list[str]:
    """The published caches in `path` when it is a base directory holding
    some; otherwise `[path]`, left for the reader to judge (a cache, a
    directory that is neither, or something that is not a local directory)."""
    if not os.path.isdir(path) or is_cache_dir(path):
        return [path]
    return published_caches(path) or [path]

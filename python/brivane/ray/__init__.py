"""Converting at cluster scale on Ray (`pip install 'brivane[ray]'`).

Two ways in, both writing one cache per unit of work with `write_cache`'s
atomic publish, so a task that Ray retries (or a whole run submitted again)
never leaves a half-written cache visible and redoes only what is missing:

* `write_caches(sources, base, config=...)`: one Ray task per cache source;
  returns one `SourceResult` per source, in input order.
* `CacheDatasink(base)`: a Ray Data sink for
  `Dataset.write_datasink`; every write task turns its rows (a `data` bytes
  column and scalar metadata columns) into one cache named after the task.

Read the result back with `brivane.open_dataset(base)` or
`brivane.torch.CacheIterableDataset(base)`: a base directory stands for
every published cache in it, in name order.
"""

try:
    import ray as _ray  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("brivane.ray needs Ray: pip install 'brivane[ray]'") from error

from .convert import write_caches
from .datasink import CacheDatasink

__all__ = ["CacheDatasink", "write_caches"]

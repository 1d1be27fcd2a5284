"""Progress of a cluster conversion, drawn on the driver.

Bars go through Ray's tqdm integration (`ray.experimental.tqdm_ray`), which
shares the terminal with Ray's own log lines and Ray Data's bars. Without
tqdm installed, a summary line is written to standard error every few
seconds instead.
"""

import importlib.util
import sys
import time
from typing import Any

__all__ = ["ConversionProgress"]

_LINE_INTERVAL_S = 5.0


class ConversionProgress:
    """Sources and samples done; `advance` is called as each source ends."""

    def __init__(self, total_sources: int, *, enabled: bool) -> None:
        self._enabled = enabled
        self._total = total_sources
        self._sources = 0
        self._samples = 0
        self._failed = 0
        self._last_line = 0.0
        self._bars: tuple[Any, Any] | None = None
        if enabled and importlib.util.find_spec("tqdm") is not None:
            from ray.experimental import tqdm_ray

            self._bars = (
                tqdm_ray.tqdm(desc="brivane caches", total=total_sources, unit="cache", position=0),
                tqdm_ray.tqdm(desc="brivane samples", unit="sample", position=1),
            )

    def advance(self, ok: bool, samples: int) -> None:
        self._sources += 1
        self._samples += samples
        self._failed += 0 if ok else 1
        if not self._enabled:
            return
        if self._bars is not None:
            sources_bar, samples_bar = self._bars
            sources_bar.update(1)
            samples_bar.update(samples)
        elif time.monotonic() - self._last_line >= _LINE_INTERVAL_S:
            self._write_line()

    def close(self) -> None:
        if not self._enabled:
            return
        if self._bars is not None:
            for bar in self._bars:
                bar.close()
        else:
            self._write_line()

    def _write_line(self) -> None:
        self._last_line = time.monotonic()
        failed = f", {self._failed} failed" if self._failed else ""
        print(
            f"brivane: {self._sources}/{self._total} caches, {self._samples} samples{failed}",
            file=sys.stderr,
            flush=True,
        )

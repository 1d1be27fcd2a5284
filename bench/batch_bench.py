"""Batched reads: whole epochs turned into training batches, warm page cache.

Workload T (200,000 samples of 2 KiB, metadata {doc: int, lang: str,
quality: float}) read as batches of 256 (a uint8 tensor [256, 2048] plus the
metadata tensors):

* `Dataset.iter_batches(256)` + `brivane.torch.to_tensors`, sequential and shuffled;
* the PyTorch batch mode (`CacheBatchDataset` in `DataLoader(batch_size=None)`)
  with num_workers 0 and 2 (persistent workers, timed after a first epoch);
* DataLoader alone moving as many tiny dicts from 2 worker processes (the
  floor under any reader behind DataLoader workers);
* the per-sample epoch with batches built by hand, for comparison;
* Hugging Face datasets' `Dataset.iter(batch_size=256)` in Arrow format with
  tensors from the buffers, run in bench/peers/.venv (or $BRIVANE_PEERS_PYTHON)
  when it exists.

Then W1 (200,000 x 1 KiB) batch against per-sample epochs and W2 (4,000 x
256 KiB) batch epochs in GB/s. Every case reports the best of a few timed
epochs after a warm-up epoch.

    python bench/batch_bench.py [--scale S] [--repeat R] [--workers W]
        [--write-results]   # (re)write its section of bench/RESULTS.md
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import torch.utils.data

import brivane
import brivane.torch as bt
from results_section import uptime, write_report

LINES = []  # the report, for RESULTS.md


def say(text=""):
    print(text, flush=True)
    LINES.append(text)

BATCH = 256
LANGS = ("en", "fr", "de", "es", "it")
HERE = Path(__file__).resolve().parent
# The peers' environment (bench/peers/run.sh makes it); another one can be
# named with BRIVANE_PEERS_PYTHON.
PEERS_PYTHON = Path(os.environ.get("BRIVANE_PEERS_PYTHON", HERE / "peers" / ".venv" / "bin" / "python"))


def pool(size):
    return np.random.default_rng(20261213).bytes((8 << 20) + size)


def t_samples(count, size):
    data = pool(size)
    for i in range(count):
        offset = (i * 1_000_003) % (8 << 20)
        yield data[offset:offset + size], {"doc": i, "lang": LANGS[i % 5], "quality": (i % 9973) / 9973.0}


def w_samples(count, size):
    data = pool(size)
    for i in range(count):
        offset = (i * 1_000_003) % (8 << 20)
        yield data[offset:offset + size], {"label": i % 1000, "score": (i % 9973) / 9973.0, "split": "train"}


def write(base, name, samples):
    config = brivane.WriterConfig(show_progress=False)
    [result] = brivane.write_cache([brivane.CacheSource(name, lambda: samples)], base, config)
    return result.path


def best(run, repeat):
    run()  # warm-up: page cache, allocator, stored metadata
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        n = run()
        times.append(time.perf_counter() - started)
    return min(times), n


def report(label, seconds, n, sample_bytes):
    rate = n / seconds
    say(f"{label:<46} {seconds:7.3f} s  {rate:>12,.0f} samples/s  {rate * sample_bytes / 1e9:6.2f} GB/s")
    return seconds


def batch_epoch(dataset):
    def run():
        n = 0
        for batch in dataset.iter_batches(BATCH):
            tensors = bt.to_tensors(batch)
            n += tensors["data"].shape[0]
        return n
    return run


def sample_epoch(dataset, size):
    # Per-sample iteration with batches built by hand: the payloads joined
    # into one tensor, the doc numbers into another.
    import torch

    def run():
        n = 0
        datas, docs = [], []
        for sample in dataset:
            datas.append(sample.data)
            docs.append(sample.metadata.get("doc", sample.sample_id))
            if len(datas) == BATCH:
                torch.frombuffer(bytearray(b"".join(datas)), dtype=torch.uint8).view(BATCH, size)
                torch.tensor(docs)
                n += BATCH
                datas, docs = [], []
        return n + len(datas)
    return run


def loader_epoch(path, workers, shuffle):
    import torch.utils.data

    dataset = bt.CacheBatchDataset(path, batch_size=BATCH, shuffle=shuffle, seed=1)
    loader = torch.utils.data.DataLoader(
        dataset, batch_size=None, num_workers=workers, persistent_workers=workers > 0
    )

    def run():
        n = 0
        for batch in loader:
            n += batch["data"].shape[0]
        return n
    return run


class Placeholders(torch.utils.data.IterableDataset):
    """As many tiny dicts as T has batches, split among DataLoader workers:
    what DataLoader itself costs to move a batch from a worker process,
    whatever the batch holds (the floor under any reader)."""

    def __init__(self, count):
        self.count = count

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        first, step = (info.id, info.num_workers) if info else (0, 1)
        return ({"data": i, "doc": i} for i in range(first, self.count, step))


def loader_floor(batches, workers):
    loader = torch.utils.data.DataLoader(
        Placeholders(batches), batch_size=None, num_workers=workers, persistent_workers=True
    )

    def run():
        return sum(BATCH for _ in loader)
    return run


HF_SCRIPT = textwrap.dedent(
    """
    import sys, time
    import datasets, numpy as np, torch
    datasets.disable_progress_bars()
    count, size, shuffle, repeat, cache = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4]), sys.argv[5]
    langs = ("en", "fr", "de", "es", "it")
    def rows():
        data = np.random.default_rng(20261213).bytes((8 << 20) + size)
        for i in range(count):
            o = (i * 1_000_003) % (8 << 20)
            yield {"data": data[o:o + size], "doc": i, "lang": langs[i % 5], "quality": (i % 9973) / 9973.0}
    features = datasets.Features({"data": datasets.Value("binary"), "doc": datasets.Value("int64"),
                                  "lang": datasets.Value("string"), "quality": datasets.Value("float64")})
    ds = datasets.Dataset.from_generator(rows, features=features, cache_dir=cache).with_format("arrow")
    if shuffle:
        ds = ds.shuffle(seed=1)
    def run():
        n = 0
        for table in ds.iter(batch_size=256):
            column = table.column("data").combine_chunks()
            offsets, values = column.buffers()[1:]
            first = np.frombuffer(offsets, dtype=np.int32, count=len(column) + 1, offset=column.offset * 4)
            flat = np.frombuffer(values, dtype=np.uint8)[first[0]:first[-1]]
            data = torch.from_numpy(flat.reshape(len(column), -1))
            doc = torch.from_numpy(table.column("doc").to_numpy())
            n += data.shape[0]
        return n
    run()
    times = []
    for _ in range(repeat):
        t = time.perf_counter(); n = run(); times.append(time.perf_counter() - t)
    print(min(times), n)
    """
)


def hugging_face(count, size, shuffle, repeat, base):
    if not PEERS_PYTHON.exists():
        say(f"{'Hugging Face datasets iter(256)':<46} skipped: {PEERS_PYTHON} does not exist")
        return None
    done = subprocess.run(
        [str(PEERS_PYTHON), "-c", HF_SCRIPT, str(count), str(size), "1" if shuffle else "0", str(repeat),
         os.path.join(base, f"hf-{int(shuffle)}")],
        capture_output=True, text=True, check=True,
    )
    seconds, n = done.stdout.split()[-2:]
    return float(seconds), int(n)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--keep", help="directory for the caches (kept between runs)")
    parser.add_argument("--write-results", action="store_true", help="(re)write its section of bench/RESULTS.md")
    args = parser.parse_args()
    load_before = uptime()
    print("uptime before:", load_before, flush=True)
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    base = args.keep or tempfile.mkdtemp(prefix="brivane_batch_bench_")
    runtime = brivane.DatasetRuntime(args.workers)
    t_count, w1_count, w2_count = (max(1, int(c * args.scale)) for c in (200_000, 200_000, 4_000))
    try:
        paths = {}
        for name, gen, count, size in (
            ("T", t_samples, t_count, 2048), ("W1", w_samples, w1_count, 1024), ("W2", w_samples, w2_count, 256 << 10)
        ):
            existing = os.path.join(base, name)
            paths[name] = existing if os.path.exists(existing) else write(base, name, gen(count, size))

        say(f"-- T: {t_count} x 2 KiB, batches of {BATCH}")
        figures = {}
        for shuffle in (False, True):
            mode = "shuffled" if shuffle else "sequential"
            ds = brivane.open_dataset(paths["T"], runtime=runtime, shuffle=shuffle, seed=1)
            figures[f"batches {mode}"] = report(f"iter_batches + to_tensors, {mode}", *best(batch_epoch(ds), args.repeat), 2048)
        for workers in (0, 2):
            figures[f"torch {workers}"] = report(
                f"CacheBatchDataset, num_workers={workers}", *best(loader_epoch(paths["T"], workers, False), args.repeat), 2048
            )
        figures["floor 2"] = report(
            "DataLoader alone, num_workers=2 (tiny dicts)", *best(loader_floor(-(-t_count // BATCH), 2), args.repeat), 2048
        )
        ds = brivane.open_dataset(paths["T"], runtime=runtime)
        report("per-sample epoch, batches by hand", *best(sample_epoch(ds, 2048), args.repeat), 2048)
        for shuffle in (False, True):
            got = hugging_face(t_count, 2048, shuffle, args.repeat, base)
            if got:
                mode = "shuffled" if shuffle else "sequential"
                figures[f"hf {mode}"] = report(f"Hugging Face datasets iter(256), {mode}", *got, 2048)

        say(f"-- W1: {w1_count} x 1 KiB")
        ds = brivane.open_dataset(paths["W1"], runtime=runtime)
        w1_batches = report("iter_batches + to_tensors", *best(batch_epoch(ds), args.repeat), 1024)
        w1_samples = report("per-sample epoch", *best(lambda: sum(1 for _ in ds), args.repeat), 1024)
        say(f"-- W2: {w2_count} x 256 KiB")
        ds = brivane.open_dataset(paths["W2"], runtime=runtime)
        report("iter_batches + to_tensors", *best(batch_epoch(ds), args.repeat), 256 << 10)

        say("-- ratios")
        seq = figures["batches sequential"]
        say(f"shuffled / sequential batches:           {figures['batches shuffled'] / seq:5.2f}")
        say(f"torch num_workers=0 / iter_batches:      {figures['torch 0'] / seq:5.2f}")
        say(f"torch num_workers=2 / iter_batches:      {figures['torch 2'] / seq:5.2f}")
        say(f"DataLoader alone (2 workers) / iter_batches: {figures['floor 2'] / seq:5.2f}")
        for mode in ("sequential", "shuffled"):
            if f"hf {mode}" in figures:
                say(f"HF / brivane, {mode}:{'':<20} {figures[f'hf {mode}'] / figures[f'batches {mode}']:5.2f}")
        say(f"W1 per-sample / batch epoch:             {w1_samples / w1_batches:5.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    load_after = uptime()
    print("uptime after: ", load_after, flush=True)
    if args.write_results:
        path = write_report(
            "batches",
            "Batched reads: workload T",
            f"`bench/batch_bench.py --scale {args.scale} --repeat {args.repeat} --workers {args.workers}`, one run, "
            f"started {started}. T: 200,000 samples of 2 KiB with metadata {{doc: int, lang: str, quality: float}}, "
            "one epoch turned into batches of 256 (a uint8 tensor [256, 2048] plus the metadata tensors). "
            "Goals: iter_batches plus tensors at least 2,000,000 samples/s sequentially, shuffled within 1.3x of "
            "sequential, at least 5x Hugging Face datasets' iter(batch_size=256); the torch batch mode within 1.5x "
            "of iter_batches; W1's batch epoch at least 5x its per-sample epoch; W2 at least 6 GB/s.",
            load_before,
            load_after,
            LINES,
            "Every figure is the best of the timed epochs after a warm-up epoch (page cache warm). Hugging Face "
            "datasets runs in the peers' environment with the data in Arrow format and tensors made from its "
            "buffers; CacheBatchDataset runs in DataLoader(batch_size=None) with persistent workers. 'DataLoader "
            "alone' moves as many tiny dicts as T has batches from 2 worker processes, reading nothing: the floor "
            "under any reader behind DataLoader workers on this machine.",
        )
        print(f"wrote {path}")


if __name__ == "__main__":
    main()

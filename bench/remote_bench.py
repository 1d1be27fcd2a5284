"""Caches on object storage against a local S3 server (moto, on the loopback
interface): one run, every figure from the same server and data.

- local: a sequential epoch of the cache on local disk (page cache warm;
  the fastest of --runs epochs, as for every warm figure)
- download: the shard objects alone, fetched whole with pyarrow.fs into local
  files by as many threads as the shard store uses (median of --rounds,
  alternating with the cold epochs below)
- cold: open_dataset on the URI with an empty cache_dir, then a sequential epoch
- warm: the next sequential epoch (every shard in the local cache), and a
  fresh open over the same cache_dir
- shuffled: the same cold and warm, shuffled with replacement
- peers (when a peers' Python is given or bench/peers/.venv exists): LitData
  and MosaicML Streaming reading the same samples from the same server, cold
  (empty local cache) and warm (second epoch)

Goals: warm within 1.1x of local, cold within 1.5x of download.

Every timed download (the plain one and each cold epoch's) is deleted before
the next one starts, so that each writes its files into page cache memory the
one before it gave back. On the virtual machines these figures come from,
filling memory the guest has not used before costs about twice the CPU of
filling memory just freed (the plain download of 128 MiB: 0.41-0.51 s of CPU
against 0.21-0.26 s), so a download that follows one whose files stay behind
is slower for that alone: runs that kept the plain download's files made the
cold sequential epoch, run right after it, look 1.3x slower than the shuffled
one, run after the sequential cache was deleted. An untimed download first
brings the server up to speed.

    .venv/bin/python bench/remote_bench.py [--samples 8192] [--size 16384]
        [--shard-mib 8] [--peers-python bench/peers/.venv/bin/python]
        [--write-results]   # (re)write its section of bench/RESULTS.md
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow.fs as pafs

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import brivane  # noqa: E402
from remote_support import make_bucket, start_moto  # noqa: E402
from results_section import uptime, write_report  # noqa: E402

FETCHERS = 4  # the shard store's download threads


def payload(i, size):
    return (i.to_bytes(8, "little") * (size // 8 + 1))[:size]


def epoch(dataset):
    started = time.perf_counter()
    n = nbytes = 0
    for sample in dataset:
        n += 1
        nbytes += len(sample.data)
    return time.perf_counter() - started, n, nbytes


def best_epoch(dataset, runs):
    """The fastest of `runs` epochs: on a shared machine the minimum is the
    figure least disturbed by other load."""
    return min(epoch(dataset) for _ in range(runs))


def download_alone(bucket, prefix, shards, dest):
    """Seconds to fetch the shards into `dest`, which is deleted again."""
    fs = bucket.filesystem()
    os.makedirs(dest)

    def fetch(name):
        with fs.open_input_stream(f"{bucket.name}/{prefix}/shards/{name}") as stream, open(
            os.path.join(dest, name), "wb"
        ) as out:
            while chunk := stream.read(8 << 20):  # the shard store's request size
                out.write(chunk)

    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(FETCHERS) as pool:
        list(pool.map(fetch, shards))
    elapsed = time.perf_counter() - started
    shutil.rmtree(dest)
    return elapsed


def run_peers(python, bucket, args, work):
    code = os.path.join(HERE, "remote_peers.py")
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "peers"))
    out = subprocess.run(
        [python, code, bucket.endpoint, bucket.name, str(args.samples), str(args.size), work],
        capture_output=True, text=True, env=env, timeout=3600,
    )
    if out.returncode != 0:
        return {"error": (out.stderr or out.stdout).strip().splitlines()[-1:] or ["failed"]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=8192)
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--shard-mib", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5, help="warm and local epochs: the fastest counts")
    parser.add_argument("--rounds", type=int, default=3, help="cold epochs and plain downloads: the median counts")
    default_peers = os.path.join(HERE, "peers", ".venv", "bin", "python")
    parser.add_argument("--peers-python", default=default_peers if os.path.exists(default_peers) else None)
    parser.add_argument("--write-results", action="store_true", help="(re)write its section of bench/RESULTS.md")
    args = parser.parse_args()
    load_before = uptime()
    started_at = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    report = []

    def say(line):
        print(line, flush=True)
        report.append(line)

    server = start_moto()
    work = tempfile.mkdtemp(prefix="brivane-remote-bench-")
    try:
        bucket = make_bucket(server)
        src = brivane.CacheSource("bench", ((payload(i, args.size), {"i": i}) for i in range(args.samples)))
        config = brivane.WriterConfig(max_shard_bytes=args.shard_mib << 20)
        [local] = brivane.write_cache([src], os.path.join(work, "local"), config)
        started = time.perf_counter()
        [remote] = brivane.write_cache(
            [brivane.CacheSource("bench", ((payload(i, args.size), {"i": i}) for i in range(args.samples)))],
            f"{bucket.uri}/caches", config, storage_options=bucket.options,
        )
        publish = time.perf_counter() - started
        info = brivane.read_cache_info(local.path)
        mib = info.stored_bytes / (1 << 20)
        say(f"data: {args.samples} samples x {args.size} B, {len(info.shards)} shards, {mib:.1f} MiB; "
            f"publish (write + upload) {publish:.2f} s")

        local_ds = brivane.open_dataset(local.path, num_workers=2)
        epoch(local_ds)  # page cache warm
        t_local, n, _ = best_epoch(local_ds, args.runs)
        assert n == args.samples
        t_local_shuffled, _, _ = best_epoch(brivane.open_dataset(local.path, num_workers=2, shuffle=True), args.runs)

        # Cold figures alternate with the plain download, round after round,
        # so that both see the same load; each is the median of its rounds.
        downloads, cold, local_first = [], {False: [], True: []}, {False: [], True: []}
        warm, reopen, fetched = {}, {False: [], True: []}, {}
        names = [s.name for s in info.shards]
        download_alone(bucket, "caches/bench", names, os.path.join(work, "download-warmup"))
        for round_ in range(args.rounds):
            downloads.append(download_alone(bucket, "caches/bench", names, os.path.join(work, f"download-{round_}")))
            for shuffle in (False, True):
                cache_dir = os.path.join(work, f"shards-{shuffle}-{round_}")
                started = time.perf_counter()
                ds = brivane.open_dataset(remote.detail, cache_dir=cache_dir, storage_options=bucket.options,
                                          num_workers=2, shuffle=shuffle)
                t_cold, n, _ = epoch(ds)
                assert n == args.samples
                cold[shuffle].append(time.perf_counter() - started)
                fetched[shuffle] = ds.remote_stats()["fetched"]
                if round_ == 0:
                    warm[shuffle] = best_epoch(ds, args.runs)[0]
                reopened = brivane.open_dataset(remote.detail, cache_dir=cache_dir, storage_options=bucket.options,
                                                num_workers=2, shuffle=shuffle)
                reopen[shuffle].append(epoch(reopened)[0])  # its first epoch, every shard found on disk
                fresh_local = brivane.open_dataset(local.path, num_workers=2, shuffle=shuffle)
                local_first[shuffle].append(epoch(fresh_local)[0])
                del ds, reopened
                shutil.rmtree(cache_dir)
        t_download = statistics.median(downloads)

        say(f"local epoch, sequential          {t_local:8.3f} s  {mib / t_local:8.1f} MiB/s")
        say(f"local epoch, shuffled            {t_local_shuffled:8.3f} s  {mib / t_local_shuffled:8.1f} MiB/s")
        say(f"download alone (pyarrow.fs)      {t_download:8.3f} s  {mib / t_download:8.1f} MiB/s  ({FETCHERS} threads; "
            f"rounds {', '.join(f'{t:.3f}' for t in downloads)})")
        for shuffle in (False, True):
            mode = "shuffled  " if shuffle else "sequential"
            base = t_local_shuffled if shuffle else t_local
            t_cold = statistics.median(cold[shuffle])
            say(f"{mode} cold open + epoch    {t_cold:8.3f} s  = {t_cold / t_download:.2f}x download "
                f"({fetched[shuffle]} shards fetched; rounds {', '.join(f'{t:.3f}' for t in cold[shuffle])})")
            say(f"{mode} warm epoch           {warm[shuffle]:8.3f} s  = {warm[shuffle] / base:.2f}x local")
            t_reopen = statistics.median(reopen[shuffle])
            t_first = statistics.median(local_first[shuffle])
            say(f"{mode} warm, reopened       {t_reopen:8.3f} s  = {t_reopen / t_first:.2f}x local's first epoch "
                f"after opening ({t_first:.3f} s)")

        if args.peers_python:
            peers = run_peers(args.peers_python, bucket, args, os.path.join(work, "peers"))
            for name, figures in peers.items():
                if isinstance(figures, dict):
                    say(f"{name:<22} sequential cold {figures['cold']:8.3f} s   warm {figures['warm']:8.3f} s")
                else:
                    say(f"{name:<22} {figures}")
        else:
            say("peers: skipped (no bench/peers/.venv; pass --peers-python)")
        load_after = uptime()
        print("uptime before:", load_before)
        print("uptime after: ", load_after)
        if args.write_results:
            path = write_report(
                "remote",
                "Caches on object storage",
                f"`bench/remote_bench.py --samples {args.samples} --size {args.size} --shard-mib {args.shard_mib} "
                f"--runs {args.runs} --rounds {args.rounds}`, "
                f"one run against moto's S3 server on the loopback interface, started {started_at}. "
                "Goals: warm epoch within 1.1x of local disk, cold sequential epoch within 1.5x of downloading "
                "the shards alone.",
                load_before,
                load_after,
                report,
                "Warm figures are the fastest of the runs, cold ones the median of rounds that alternate with the "
                "plain download, so that both see the same load. The peers read in the calling process with their "
                "defaults, each from an empty local cache (cold) and then again (warm): MosaicML Streaming through "
                "its boto3 downloader (`S3_ENDPOINT_URL`), LitData through its boto3 path (its object_store client "
                "cannot be told to allow the plain HTTP the local server speaks).",
            )
            print(f"wrote {path}")
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

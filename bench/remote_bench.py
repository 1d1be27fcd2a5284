"""Caches on object storage against a local S3 server (moto, on the loopback
interface): one run, every figure from the same server and data.

- local: a sequential epoch of the cache on local disk (page cache warm)
- download: the shard objects alone, fetched whole with pyarrow.fs into local
  files by as many threads as the shard store uses
- cold: open_dataset on the URI with an empty cache_dir, then a sequential epoch
- warm: the next sequential epoch (every shard in the local cache), and a
  fresh open over the same cache_dir
- shuffled: the same cold and warm, shuffled with replacement
- peers (when a peers' Python is given or bench/peers/.venv exists): LitData
  and MosaicML Streaming reading the same samples from the same server, cold
  (empty local cache) and warm (second epoch)

Goals: warm within 1.1x of local, cold within 1.5x of download.

    .venv/bin/python bench/remote_bench.py [--samples 4096] [--size 16384]
        [--shard-mib 8] [--peers-python bench/peers/.venv/bin/python]
        [--write-results]   # (re)write its section of bench/RESULTS.md
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import pyarrow.fs as pafs

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import brivane  # noqa: E402
from remote_support import make_bucket, start_moto  # noqa: E402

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


def download_alone(bucket, prefix, shards, dest):
    fs = bucket.filesystem()
    os.makedirs(dest)

    def fetch(name):
        with fs.open_input_stream(f"{bucket.name}/{prefix}/shards/{name}") as stream, open(
            os.path.join(dest, name), "wb"
        ) as out:
            while chunk := stream.read(1 << 20):
                out.write(chunk)

    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(FETCHERS) as pool:
        list(pool.map(fetch, shards))
    return time.perf_counter() - started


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


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def write_section(path, lines):
    """Replaces this benchmark's section of RESULTS.md (kept there when the
    peers' harness rewrites the rest)."""
    begin, end = "<!-- section: remote -->", "<!-- /section: remote -->"
    section = "\n".join([begin, *lines, end]) + "\n"
    old = open(path).read() if os.path.exists(path) else ""
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end) + r"\n", re.S)
    new = pattern.sub(lambda _: section, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(new)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--shard-mib", type=int, default=8)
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
        t_local, n, _ = epoch(local_ds)
        assert n == args.samples

        t_download = download_alone(bucket, "caches/bench", [s.name for s in info.shards],
                                    os.path.join(work, "download"))

        rows = []
        for shuffle in (False, True):
            cache_dir = os.path.join(work, f"shards-{shuffle}")
            started = time.perf_counter()
            ds = brivane.open_dataset(remote.detail, cache_dir=cache_dir, storage_options=bucket.options,
                                      num_workers=2, shuffle=shuffle)
            t_open = time.perf_counter() - started
            t_cold, n, _ = epoch(ds)
            assert n == args.samples
            t_warm, _, _ = epoch(ds)
            reopened = brivane.open_dataset(remote.detail, cache_dir=cache_dir, storage_options=bucket.options,
                                            num_workers=2, shuffle=shuffle)
            t_reopen, _, _ = epoch(reopened)
            rows.append((shuffle, t_open, t_cold, t_warm, t_reopen, ds.remote_stats()))

        say(f"local epoch                      {t_local:8.3f} s  {mib / t_local:8.1f} MiB/s")
        say(f"download alone (pyarrow.fs)      {t_download:8.3f} s  {mib / t_download:8.1f} MiB/s  ({FETCHERS} threads)")
        for shuffle, t_open, t_cold, t_warm, t_reopen, stats in rows:
            mode = "shuffled  " if shuffle else "sequential"
            say(f"{mode} cold open + epoch    {t_open + t_cold:8.3f} s  = {(t_open + t_cold) / t_download:.2f}x download "
                f"(open {t_open:.3f} s; {stats['fetched']} shards fetched)")
            say(f"{mode} warm epoch           {t_warm:8.3f} s  = {t_warm / t_local:.2f}x local")
            say(f"{mode} warm, reopened       {t_reopen:8.3f} s  = {t_reopen / t_local:.2f}x local")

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
            path = os.path.join(HERE, "RESULTS.md")
            write_section(path, [
                "## Caches on object storage",
                "",
                f"`bench/remote_bench.py --samples {args.samples} --size {args.size} --shard-mib {args.shard_mib}`, "
                f"one run against moto's S3 server on the loopback interface, started {started_at}. "
                "Goals: warm epoch within 1.1x of local disk, cold sequential epoch within 1.5x of downloading "
                "the shards alone.",
                "",
                f"`uptime` before: `{load_before}`; after: `{load_after}`.",
                "",
                "```",
                *report,
                "```",
            ])
            print(f"wrote {path}")
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

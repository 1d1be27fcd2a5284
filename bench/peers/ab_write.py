"""Side-by-side write times of two brivane builds on the peer workloads.

Runs the write phase of W1 and W2 (compression none and lz4) through
child.py, alternating between two Python interpreters (each with its own
brivane installed, e.g. a build of the main branch and one of a change), so
both see the same machine load. Prints the median seconds and peak RSS of
each, their ratio, and `uptime` before and after. Optionally writes one
profiling report per workload and variant with the second interpreter.

    python bench/peers/ab_write.py --a /path/to/base/python --b .venv/bin/python [--runs 5]
        [--workloads W1,W2] [--variants none,lz4] [--scale 1.0] [--profile-dir DIR]

Only numpy is needed besides brivane (the workloads draw their bytes with it).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

PROFILE_CODE = """
import sys
sys.path.insert(0, {here!r})
import brivane
from workloads import WORKLOADS
workload = WORKLOADS[{workload!r}].scaled({scale})
workload.data(0)
compression = brivane.ShardCompression("lz4", 1.0) if {variant!r} == "lz4" else brivane.ShardCompression()
config = brivane.WriterConfig(shard_compression=compression, show_progress=False,
                              profiler=brivane.ProfilerConfig({report!r}))
results = brivane.write_cache([brivane.CacheSource("cache", workload.samples)], {out!r}, config,
                              runtime=brivane.DatasetRuntime(2))
brivane.check_results(results)
"""


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def one_write(python: str, workload: str, variant: str, scale: float, work: Path) -> dict:
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    result_path = work / "result.json"
    result_path.unlink(missing_ok=True)
    os.sync()  # write-back of the previous run must not land in this one
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    subprocess.run([python, str(HERE / "child.py"), "brivane", variant, workload, str(scale), "write", str(out),
                    str(result_path)], check=True, cwd=str(work), env=env)
    return json.loads(result_path.read_text())


def profile(python: str, workload: str, variant: str, scale: float, work: Path, report: Path) -> None:
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    code = PROFILE_CODE.format(here=str(HERE), workload=workload, scale=scale, variant=variant, report=str(report),
                               out=str(out))
    subprocess.run([python, "-c", code], check=True, cwd=str(work), env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--a", required=True, help="Python interpreter of the first build (the baseline)")
    parser.add_argument("--b", default=sys.executable, help="Python interpreter of the second build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workloads", default="W1,W2")
    parser.add_argument("--variants", default="none,lz4")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--profile-dir", type=Path, help="write a profiling report per case with --b here")
    args = parser.parse_args()
    # Absolute, not resolved: a virtualenv is found through the path of its interpreter.
    args.a, args.b = os.path.abspath(args.a), os.path.abspath(args.b)

    print(f"uptime before: {uptime()}")
    rows = []
    with tempfile.TemporaryDirectory(prefix="brivane-ab-") as tmp:
        work = Path(tmp)
        for workload in args.workloads.split(","):
            for variant in args.variants.split(","):
                times = {"a": [], "b": []}
                rss = {"a": [], "b": []}
                for run in range(args.runs):
                    # Alternate which build goes first, so neither always follows the other.
                    order = ("a", "b") if run % 2 == 0 else ("b", "a")
                    for side in order:
                        result = one_write(getattr(args, side), workload, variant, args.scale, work)
                        times[side].append(result["seconds"])
                        rss[side].append(result["rss_kib"] / 1024)
                a, b = statistics.median(times["a"]), statistics.median(times["b"])
                rows.append((workload, variant, a, b, statistics.median(rss["a"]), statistics.median(rss["b"])))
                print(f"{workload} {variant}: a {a:.3f} s, b {b:.3f} s "
                      f"(a runs {[round(t, 3) for t in times['a']]}, b runs {[round(t, 3) for t in times['b']]})",
                      flush=True)
                if args.profile_dir:
                    args.profile_dir.mkdir(parents=True, exist_ok=True)
                    profile(args.b, workload, variant, args.scale, work,
                            args.profile_dir / f"{workload}-{variant}.json")
    print(f"uptime after: {uptime()}")
    print()
    print("| workload | compression | a: write (s) | b: write (s) | a / b | a: peak RSS (MiB) | b: peak RSS (MiB) |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for workload, variant, a, b, rss_a, rss_b in rows:
        print(f"| {workload} | {variant} | {a:.3f} | {b:.3f} | {a / b:.2f} | {rss_a:.0f} | {rss_b:.0f} |")


if __name__ == "__main__":
    main()

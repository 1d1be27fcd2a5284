"""Side-by-side write times of two brivane builds on the peer workloads.

Runs the write phase of W1 and W2 (compression none and lz4) as the peer
harness does (`libs/brivane_lib.write` in a fresh process), alternating
between two Python interpreters (each with its own brivane installed, e.g. a
build of the main branch and one of a change), so both see the same machine
load. Prints for each the median wall seconds, the CPU seconds of the calling
thread and of the whole process (the rest is the runtime's workers), the
peak RSS, the wall-time ratio, and `uptime` before and after. On a loaded
machine the wall times mostly measure the load; the calling thread's CPU
time still shows how much work left it. Optionally writes one profiling
report per workload and variant with the second interpreter.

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

WRITE_CODE = """
import json, resource, sys, time
from pathlib import Path
sys.path.insert(0, {here!r})
from libs import brivane_lib
from workloads import WORKLOADS
workload = WORKLOADS[{workload!r}].scaled({scale})
workload.data(0)  # build the payload pool before the clock starts
out = Path({out!r})
out.mkdir(parents=True)
wall, thread, process = time.perf_counter(), time.thread_time(), time.process_time()
brivane_lib.write(out, workload, {variant!r})
print(json.dumps(dict(seconds=time.perf_counter() - wall, thread_cpu=time.thread_time() - thread,
                      process_cpu=time.process_time() - process,
                      rss_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))
"""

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
    os.sync()  # write-back of the previous run must not land in this one
    code = WRITE_CODE.format(here=str(HERE), workload=workload, scale=scale, variant=variant, out=str(out))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([python, "-c", code], check=True, cwd=str(work), env=env, capture_output=True, text=True)
    return json.loads(done.stdout)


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
                runs = {"a": [], "b": []}
                for run in range(args.runs):
                    # Alternate which build goes first, so neither always follows the other.
                    order = ("a", "b") if run % 2 == 0 else ("b", "a")
                    for side in order:
                        runs[side].append(one_write(getattr(args, side), workload, variant, args.scale, work))

                def median(side, key):
                    return statistics.median(r[key] for r in runs[side])

                row = [workload, variant]
                for key in ("seconds", "thread_cpu", "process_cpu"):
                    row += [median("a", key), median("b", key)]
                row += [median("a", "rss_kib") / 1024, median("b", "rss_kib") / 1024]
                rows.append(row)
                print(f"{workload} {variant}: wall a {row[2]:.3f} s, b {row[3]:.3f} s; calling thread CPU "
                      f"a {row[4]:.3f} s, b {row[5]:.3f} s (wall runs a {[round(r['seconds'], 3) for r in runs['a']]}, "
                      f"b {[round(r['seconds'], 3) for r in runs['b']]})", flush=True)
                if args.profile_dir:
                    args.profile_dir.mkdir(parents=True, exist_ok=True)
                    profile(args.b, workload, variant, args.scale, work,
                            args.profile_dir / f"{workload}-{variant}.json")
    print(f"uptime after: {uptime()}")
    print()
    print("| workload | compression | wall a (s) | wall b (s) | a / b | calling thread CPU a (s) | b (s) "
          "| process CPU a (s) | b (s) | peak RSS a (MiB) | b (MiB) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for workload, variant, wa, wb, ta, tb, pa, pb, ra, rb in rows:
        print(f"| {workload} | {variant} | {wa:.3f} | {wb:.3f} | {wa / wb:.2f} | {ta:.3f} | {tb:.3f} | {pa:.3f} "
              f"| {pb:.3f} | {ra:.0f} | {rb:.0f} |")


if __name__ == "__main__":
    main()

"""Side-by-side batch epochs of two brivane builds.

Each round runs one child process per build, alternating which goes first,
so both see the same machine load. A child opens the kept caches (T: 200,000
x 2 KiB with {doc, lang, quality}; W1: 200,000 x 1 KiB), warms each case up
once and reports the best of `--repeat` epochs of: T `iter_batches(256)` +
`to_tensors` sequential and shuffled, W1 the same and W1's per-sample epoch.
Prints the median over the rounds of each case for both builds (wall
seconds, and the process's CPU seconds, which load disturbs less), their
ratio, and `uptime` before and after.

A build is an interpreter with its own brivane, optionally with a directory
put first on its path (a build installed with `pip install --target DIR`):

    python bench/ab_batches.py --a .venv/bin/python:/tmp/base --b .venv/bin/python \
        [--rounds 5] [--repeat 3] [--keep DIR] [--cases t_seq,t_shuf,w1_batch,w1_sample]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

CASES = ("t_seq", "t_shuf", "w1_batch", "w1_sample")

CHILD = """
import json, sys, time
sys.path.insert(0, {here!r})
import brivane, brivane.torch as bt
import batch_bench as bb
base, cases, repeat = {base!r}, {cases!r}, {repeat!r}
runtime = brivane.DatasetRuntime(2)
paths = {{}}
for name, gen, size in (("T", bb.t_samples, 2048), ("W1", bb.w_samples, 1024)):
    import os
    path = os.path.join(base, name)
    paths[name] = path if os.path.exists(path) else bb.write(base, name, gen(200_000, size))
def epoch_of(case):
    if case == "w1_sample":
        ds = brivane.open_dataset(paths["W1"], runtime=runtime)
        return lambda: sum(1 for _ in ds)
    ds = brivane.open_dataset(paths["W1" if case.startswith("w1") else "T"], runtime=runtime,
                              shuffle=case == "t_shuf", seed=1)
    return bb.batch_epoch(ds)
out = {{}}
for case in cases:
    run = epoch_of(case)
    run()
    times, cpu = [], []
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        run()
        times.append(time.perf_counter() - t); cpu.append(time.process_time() - c)
    out[case] = min(times)
    out[case + " cpu"] = min(cpu)
print(json.dumps(out))
"""


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def run_child(build: str, base: str, cases: list, repeat: int) -> dict:
    python, _, path = build.partition(":")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if path:
        env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    code = CHILD.format(here=str(HERE), base=base, cases=cases, repeat=repeat)
    done = subprocess.run([python, "-c", code], check=True, env=env, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--a", required=True, help="python[:dir put first on its path]")
    parser.add_argument("--b", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="directory for the caches (kept between runs)")
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    cases = [c for c in args.cases.split(",") if c]
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        sys.exit(f"unknown cases {unknown}; known: {', '.join(CASES)}")
    base = args.keep or tempfile.mkdtemp(prefix="brivane_ab_batches_")
    print("uptime before:", uptime(), flush=True)
    keys = cases + [c + " cpu" for c in cases]
    figures = {"a": {c: [] for c in keys}, "b": {c: [] for c in keys}}
    for r in range(args.rounds):
        order = ("a", "b") if r % 2 == 0 else ("b", "a")
        for side in order:
            got = run_child(getattr(args, side), base, cases, args.repeat)
            for c in keys:
                figures[side][c].append(got[c])
        print(f"round {r + 1}: " + "  ".join(
            f"{c} {figures['a'][c][-1]:.3f}/{figures['b'][c][-1]:.3f}" for c in cases), flush=True)
    print(f"{'case':<12} {'a median':>10} {'b median':>10} {'b / a':>7}")
    for c in keys:
        a, b = statistics.median(figures["a"][c]), statistics.median(figures["b"][c])
        print(f"{c:<12} {a:9.4f}s {b:9.4f}s {b / a:7.3f}")
    print("uptime after: ", uptime(), flush=True)


if __name__ == "__main__":
    main()

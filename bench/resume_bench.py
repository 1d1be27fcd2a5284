"""Cost of resuming a dataset deep into its stream.

For each sampling mode, a dataset over one small cache gets a checkpoint at
stream position P inside one long epoch (default P = 10**9) and is restored
into a fresh dataset; the figure is the time from `load_state_dict` to the
first resumed sample, next to the same at position 0 (a plain first item)
and to jumping to the same position through `set_epoch`. Restoring reads no
skipped sample, so the three should be alike whatever P is. Also times the
adapter in brivane.torch restoring a per-worker state at the same depth when
torch is installed. Best of R runs, in milliseconds.

    python bench/resume_bench.py [--position P] [--repeat R]
"""

import argparse
import shutil
import tempfile
import time

import brivane

MODES = {
    "sequential": dict(),
    "shuffle": dict(shuffle=True, seed=7),
    "permutation": dict(shuffle=True, seed=7, replacement=False),
}


def best_ms(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--position", type=int, default=10**9)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="brivane-resume-")
    try:
        source = brivane.CacheSource("c", [(f"sample {i}".encode(), {"i": i}) for i in range(10_000)])
        [result] = brivane.write_cache([source], base, brivane.WriterConfig(show_progress=False))
        runtime = brivane.DatasetRuntime(2)
        epoch_len = 4 * args.position  # the position lies inside the first epoch
        print(f"resume at position {args.position:,} of an epoch of {epoch_len:,} (best of {args.repeat}, ms)")
        print(f"{'mode':<12} {'position 0':>11} {'position P':>11} {'set_epoch':>11}")
        for mode, options in MODES.items():
            template = brivane.open_dataset(result.path, runtime=runtime, **options)
            template.set_epoch_len(epoch_len)
            saved = template.state_dict()

            def resume_at(position):
                def run():
                    dataset = brivane.open_dataset(result.path, runtime=runtime, **options)
                    dataset.load_state_dict({**saved, "position": position})
                    next(iter(dataset))

                return run

            def jump():
                dataset = brivane.open_dataset(result.path, runtime=runtime, **options)
                dataset.set_epoch_len(args.position)
                dataset.set_epoch(1)
                next(iter(dataset))

            cells = [best_ms(resume_at(0), args.repeat), best_ms(resume_at(args.position), args.repeat)]
            cells.append(best_ms(jump, args.repeat))
            print(f"{mode:<12} " + " ".join(f"{c:>11.2f}" for c in cells))
        try:
            from brivane.torch import CacheIterableDataset
        except ImportError:
            return
        for mode, options in MODES.items():
            if mode == "sequential":
                continue  # a sequential epoch is the table's length
            adapter = CacheIterableDataset(result.path, epoch_len=epoch_len, batch_size=16, **options)
            state = {**adapter.state_dict(), "yielded": args.position}

            def restore():
                dataset = CacheIterableDataset(result.path, epoch_len=epoch_len, batch_size=16, **options)
                dataset.load_state_dict(state)
                next(iter(dataset))

            print(f"torch adapter, {mode}: restore at item {args.position:,}: {best_ms(restore, args.repeat):.2f} ms")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The writer hashes shard bytes on the runtime's workers and has the relay
jobs compress lz4 payloads. Where the work runs must change nothing: every
shard's digest is that of its file, the files are the same whatever the
worker count or write mode, a failing write fails its source cleanly, and an
interrupt during a write ends it cleanly, with one worker as with two.

Faults and interrupts are set up in a child process (a lowered file-size
limit, a timer signal), which also catches a hang."""

import json
import os
import random
import resource
import signal
import subprocess
import sys

import pytest

import _brivane

from writer_support import Source, make_config, read_cache

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
# A record's head with metadata {} is 8 + 2 bytes.
HEAD = 10


def payload(i, size):
    """Half random (lz4 finds nothing), half one repeated byte."""
    noise = random.Random(i).randbytes(size // 2)
    return noise + bytes([i % 256]) * (size - len(noise))


# name: (max_shard_bytes, data sizes). Sizes cross the writer's 1 MiB blocks
# and its 64 KiB threshold for payloads written from where they are.
LAYOUTS = {
    "one shard": (1 << 30, [100, 70_000, 3_000, 1_500_000, 0, 65_536, 65_535, 9]),
    "many shards": (300_000, [150_000 + i if i % 7 == 0 else (i * 37) % 900 for i in range(300)]),
    "exact boundaries": (2 * MIB, [MIB - HEAD] * 5),
    # Small records travel in runs of many: shard ends fall inside runs.
    "exact boundaries, small records": (7 * (1000 + HEAD), [1000] * 200),
    "oversized records": (1000, [10, 3_000_000, 20, 2_500_000, 2_500_000, 30]),
}


def items_of(layout):
    return [(payload(i, size), {}) for i, size in enumerate(LAYOUTS[layout][1])]


def files_of(path):
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


@pytest.mark.parametrize("algo", ["none", "lz4"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_digests_are_the_files_whatever_the_workers_and_mode(tmp_path, layout, algo):
    items = items_of(layout)
    config = make_config(algo=algo, max_shard_bytes=LAYOUTS[layout][0], prefetch_size=8)
    written = []
    for workers, single in [(1, False), (2, False), (1, True), (3, True)]:
        base = tmp_path / f"{workers}-{single}"
        source = Source("cache", items)
        runtime = _brivane.DatasetRuntime(workers)
        results = _brivane.write_cache(runtime, source if single else [source], str(base), config, False)
        assert results == [("success", "cache", str(base / "cache"))]
        manifest, got = read_cache(base / "cache")  # checks every digest against its file
        assert got == items
        written.append(files_of(base / "cache"))
    assert all(files == written[0] for files in written[1:])
    if layout == "exact boundaries" and algo == "none":
        assert [s["byte_len"] for s in manifest["shards"]] == [2 * MIB, 2 * MIB, MIB]
    if layout == "exact boundaries, small records" and algo == "none":
        assert [s["byte_len"] for s in manifest["shards"]] == [7 * 1010] * 28 + [4 * 1010]


# ---- faults and interrupts, in a child process ----

def run_child(call, fsize=None, timeout=120):
    def prepare():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.RLIM_INFINITY))

    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_write_cache_digests as t; t.{call}"
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", code], preexec_fn=prepare, cwd="/", env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def child_write(base, algo, workers, count, size, max_shard_bytes):
    """Runs in the child: one write_cache call, results printed as JSON. The
    data is random, so lz4 files are as large as the others."""
    items = [(random.Random(i).randbytes(size), {"i": i}) for i in range(count)]
    config = make_config(algo=algo, max_shard_bytes=max_shard_bytes)
    runtime = _brivane.DatasetRuntime(workers)
    print(json.dumps(_brivane.write_cache(runtime, [Source("faulty", items)], base, config, False)))


# (what fails, samples, data size, max_shard_bytes, file-size limit): the
# limit falls inside a full block that is being hashed while it is written,
# inside a large payload, and inside a shard's last, partly filled block,
# written at a rollover or when the cache is finished.
FSIZE_CASES = [
    ("a full block", 3000, 1000, 1 << 30, 2_500_000),
    ("a large payload", 20, 300_000, 1 << 30, 1_000_000),
    ("the last block at a rollover", 1000, 1000, 600_000, 500_000),
    ("the last block at the finish", 300, 1000, 1 << 30, 200_000),
]


@pytest.mark.parametrize("algo,workers", [("none", 1), ("lz4", 2)])
@pytest.mark.parametrize("what,count,size,max_shard_bytes,limit", FSIZE_CASES, ids=[c[0] for c in FSIZE_CASES])
def test_a_write_failing_mid_block_fails_the_source_cleanly(tmp_path, what, count, size, max_shard_bytes, limit,
                                                            algo, workers):
    base = str(tmp_path / "base")
    results = run_child(f"child_write({base!r}, {algo!r}, {workers}, {count}, {size}, {max_shard_bytes})",
                        fsize=limit)
    assert results == [["error", "faulty", "I/O error: File too large (os error 27)"]]
    assert not os.path.exists(os.path.join(base, "faulty"))
    assert os.listdir(os.path.join(base, "tmp")) == []


def child_write_then_fail(base, single, failure):
    """Runs in the child: large samples (written on a worker) until one
    whose write outgrows the file-size limit, then, a few samples on, a
    failure of the source's own. Results printed as JSON."""
    def items():
        for i in range(12):
            if i == 4 and failure == "iterator raises":
                raise ValueError("the source broke")
            yield payload(i, 300_000), {"i": "text" if i == 4 and failure == "metadata changes type" else i}

    config = make_config(algo="none", max_shard_bytes=1 << 30)
    source = Source("faulty", items)
    runtime = _brivane.DatasetRuntime(2)
    print(json.dumps(_brivane.write_cache(runtime, source if single else [source], base, config, False)))


# The write of sample 3 fails on a worker while sample 4 is pulled:
# the write failure is still the one reported, being first in pull order.
@pytest.mark.parametrize("failure", ["iterator raises", "metadata changes type"])
@pytest.mark.parametrize("single", [False, True], ids=["list", "single"])
def test_a_write_failure_on_a_worker_is_reported_before_later_failures(tmp_path, single, failure):
    base = str(tmp_path / "base")
    results = run_child(f"child_write_then_fail({base!r}, {single}, {failure!r})", fsize=1_000_000)
    assert results == [["error", "faulty", "I/O error: File too large (os error 27)"]]
    assert os.listdir(base) == ["tmp"]
    assert os.listdir(os.path.join(base, "tmp")) == []


def child_interrupt(base, algo, workers, single, size=256 * 1024, count=4000):
    """Runs in the child: a write interrupted by a timer, then another write
    with the same runtime. Prints what happened."""
    # A list iterator runs no Python code: only the writer's own checks can
    # run the handler, while it writes, hashes and waits (or, for small
    # samples, between pulls, with runs of them in flight).
    data = payload(1, size)
    items = [(data, {"i": i}) for i in range(count)]

    def handler(signum, frame):
        raise KeyboardInterrupt("alarm")

    signal.signal(signal.SIGALRM, handler)
    runtime = _brivane.DatasetRuntime(workers)
    config = make_config(algo=algo, max_shard_bytes=8 * MIB)
    source = Source("big", items)
    outcome = {}
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        _brivane.write_cache(runtime, source if single else [source], base, config, False)
        outcome["raised"] = None
    except KeyboardInterrupt as error:
        outcome["raised"] = str(error)
    outcome["left"] = sorted(os.listdir(base))
    outcome["staging"] = os.listdir(os.path.join(base, "tmp"))
    small = [(payload(i, 5000), {"i": i}) for i in range(50)]
    outcome["after"] = _brivane.write_cache(runtime, [Source("small", small)], base, config, False)
    outcome["read_back"] = read_cache(os.path.join(base, "small"))[1] == small
    print(json.dumps(outcome))


@pytest.mark.parametrize("algo,workers,single,small", [("none", 1, False, False), ("none", 2, True, False),
                                                       ("lz4", 1, True, False), ("lz4", 2, False, False),
                                                       ("none", 2, False, True), ("lz4", 2, True, True)])
def test_an_interrupt_during_a_write_ends_it_cleanly(tmp_path, algo, workers, single, small):
    base = str(tmp_path / "base")
    sizes = ", size=1000, count=200_000" if small else ""
    outcome = run_child(f"child_interrupt({base!r}, {algo!r}, {workers}, {single}{sizes})")
    assert outcome["raised"] == "KeyboardInterrupt: alarm"
    assert outcome["left"] == ["tmp"]
    assert outcome["staging"] == []
    assert outcome["after"] == [["success", "small", os.path.join(base, "small")]]
    assert outcome["read_back"]

"""DataLoader worker processes hand CacheBatchDataset batches to the main
process through a ring of shared-memory slots: the main process must get
exactly the batches it would get in-process, a slot must never be written
while anyone can still read it, and a consumer that keeps batches must never
stall a worker."""

import pickle
from multiprocessing.reduction import ForkingPickler

import numpy as np
import pytest

import brivane

torch = pytest.importorskip("torch")
torch_data = pytest.importorskip("torch.utils.data")
import _brivane_internal as native  # noqa: E402

from brivane import _batch_ring as ring_module  # noqa: E402
from brivane.torch import CacheBatchDataset  # noqa: E402

ROWS = 300


@pytest.fixture(scope="module")
def caches(tmp_path_factory):
    base = tmp_path_factory.mktemp("batch_ring")

    def samples(name, size):
        for i in range(ROWS):
            payload = bytes([i % 251]) * (size(i))
            yield payload, {"i": i, "tag": f"t{i % 3}", "w": i / 4, "ok": i % 2 == 0}

    sources = [
        brivane.CacheSource("equal", lambda: samples("equal", lambda i: 64)),
        brivane.CacheSource("unequal", lambda: samples("unequal", lambda i: 1 + i % 17)),
    ]
    results = brivane.write_cache(sources, base, brivane.WriterConfig(show_progress=False))
    return {r.name: r.path for r in brivane.check_results(results)}


def plain(value):
    """A batch value as plain Python data, to compare across processes."""
    if isinstance(value, torch.Tensor):
        return (str(value.dtype), tuple(value.shape), value.tolist())
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def loader(dataset, workers, **options):
    if workers:
        options.setdefault("multiprocessing_context", "fork")
        options.setdefault("timeout", 120)
    return torch_data.DataLoader(dataset, batch_size=None, num_workers=workers, **options)


CASES = {
    "equal payloads": dict(cache="equal"),
    "unequal payloads": dict(cache="unequal"),
    "no metadata columns": dict(cache="equal", columns=[]),
    "shuffled": dict(cache="unequal", shuffle=True, seed=5),
}


@pytest.mark.parametrize("case", CASES)
def test_worker_batches_equal_in_process_batches(caches, case):
    options = dict(CASES[case])
    path = caches[options.pop("cache")]
    expected = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=32, **options), 0)]
    # Streamed: each batch dropped before the next, so slots are reused.
    streamed = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=32, **options), 2)]
    assert streamed == expected
    # Every batch kept: more batches than slots, so the workers fall back to
    # DataLoader's own way for some, and no kept batch may change afterwards.
    kept = list(loader(CacheBatchDataset(path, batch_size=32, **options), 2))
    assert [plain(b) for b in kept] == expected


def test_kept_batches_outlive_slot_reuse_and_stay_writable(caches):
    expected = [plain(b) for b in loader(CacheBatchDataset(caches["equal"], batch_size=8), 0)]
    window = []
    for index, batch in enumerate(loader(CacheBatchDataset(caches["equal"], batch_size=8), 2, persistent_workers=True)):
        window.append((index, batch))
        if len(window) > 3:  # a consumer that keeps the last few batches
            old_index, old = window.pop(0)
            assert plain(old) == expected[old_index]
    batch = window[-1][1]
    batch["data"][0, 0] = 7  # the main process owns its tensors
    assert batch["data"][0, 0].item() == 7


@pytest.mark.parametrize(
    "transform",
    [
        pytest.param(lambda b: {"head": b["data"][:, :3], "i": b["i"]}, id="new dict of slot views"),
        pytest.param(lambda b: b["i"][1:5], id="a slice"),
        pytest.param(lambda b: (b.update(twice=b["i"] * 2), b)[1], id="added to in place"),
        pytest.param(lambda b: len(b["i"]), id="no tensor"),
    ],
)
def test_transforms_in_workers_see_and_hand_over_the_same_batches(caches, transform):
    path = caches["equal"]
    expected = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=16, transform=transform), 0)]
    got = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=16, transform=transform), 2)]
    assert got == expected


def test_spawned_workers_hand_over_batches_too(caches):
    path = caches["unequal"]
    expected = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=64), 0)]
    assert [plain(b) for b in loader(CacheBatchDataset(path, batch_size=64), 1, multiprocessing_context="spawn")] == expected


def test_a_ring_too_small_for_a_batch_falls_back(caches, monkeypatch):
    monkeypatch.setattr(ring_module, "_RING_LIMIT", 1024)  # inherited by forked workers
    path = caches["equal"]
    expected = [plain(b) for b in loader(CacheBatchDataset(path, batch_size=50), 0)]
    assert [plain(b) for b in loader(CacheBatchDataset(path, batch_size=50), 2)] == expected


def holders():
    ring = ring_module._worker_ring[0]
    return np.frombuffer(ring.memory, np.uint32, ring.slots).tolist()


def test_a_slot_is_free_only_once_every_holder_let_go(monkeypatch):
    monkeypatch.setattr(ring_module, "_worker_ring", [None])
    arrays = {"data": np.arange(40, dtype=np.uint8).reshape(4, 10), "sample_id": np.arange(4, dtype=np.uint64)}
    batch = ring_module.worker_batch(arrays)
    assert holders()[0] == 1  # the worker's views
    blob = ForkingPickler.dumps(batch)
    assert holders()[0] == 2  # and the receiver's
    received = pickle.loads(blob)
    data = received["data"][1:3]  # a view keeps the slot
    del received, batch
    assert holders()[0] == 1
    assert data.tolist() == arrays["data"][1:3].tolist() and data.dtype == torch.uint8
    # Another batch meanwhile takes another slot.
    other = ring_module.worker_batch(arrays)
    assert holders()[:2] == [1, 1] and other["sample_id"].dtype == torch.int64
    del data, other
    assert holders()[:2] == [0, 0]
    # Every slot held: the batch goes in a shared block of its own.
    held = [ring_module.worker_batch(arrays) for _ in range(ring_module._worker_ring[0].slots)]
    fallback = ring_module.worker_batch(arrays)
    assert type(fallback) is dict and fallback["data"].is_shared()
    assert all(type(b) is ring_module._RingBatch for b in held)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: native.slot_claim(bytes(16), 2), BufferError),  # read-only
        (lambda: native.slot_claim(bytearray(7), 2), ValueError),  # too short
        (lambda: native.slot_adjust(bytearray(8), 2, 1), ValueError),  # past the end
        (lambda: native.slot_adjust(bytearray(8), -1, 1), ValueError),
        (lambda: native.slot_adjust(bytearray(8), 0, -1), ValueError),  # below zero
    ],
)
def test_slot_counters_refuse_bad_buffers_and_counts(call, error):
    with pytest.raises(error):
        call()


def test_slot_counters_claim_and_count():
    memory = bytearray(12)
    assert [native.slot_claim(memory, 3) for _ in range(4)] == [0, 1, 2, -1]
    assert native.slot_adjust(memory, 1, 2) == 3
    assert native.slot_adjust(memory, 1, -3) == 0
    assert native.slot_claim(memory, 3) == 1


def test_a_batch_pickled_again_reaches_another_process(monkeypatch):
    # Once a process has mapped the ring, later batches carry no descriptor;
    # a process that never saw one opens the worker's through /proc.
    import subprocess
    import sys

    monkeypatch.setattr(ring_module, "_worker_ring", [None])
    arrays = {"data": np.arange(60, dtype=np.uint8).reshape(3, 20)}
    batch = ring_module.worker_batch(arrays)
    pickle.loads(ForkingPickler.dumps(batch))  # this process maps the ring
    blob = bytes(ForkingPickler.dumps(batch))
    child = "import pickle, sys; print(pickle.loads(sys.stdin.buffer.read())['data'].sum().item())"
    done = subprocess.run([sys.executable, "-c", child], input=blob, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    assert int(done.stdout) == int(arrays["data"].sum())


def test_the_main_process_lets_go_of_rings_of_workers_that_are_gone(caches):
    # Workers that are not persistent start afresh each epoch, each with a ring.
    dataset = CacheBatchDataset(caches["equal"], batch_size=32)
    others = set(ring_module._mapped)  # rings of other tests' workers, some perhaps still running
    for epoch in range(3):
        dataset.set_epoch(epoch)
        assert sum(b["data"].shape[0] for b in loader(dataset, 2)) == ROWS
        assert len(set(ring_module._mapped) - others) <= 2


def test_without_memfd_batches_go_dataloaders_way(monkeypatch):
    monkeypatch.setattr(ring_module, "_worker_ring", [None])
    monkeypatch.delattr(ring_module.os, "memfd_create")
    arrays = {"data": np.arange(12, dtype=np.uint8).reshape(3, 4), "tag": np.array(["a", "b", "c"], dtype=object)}
    batch = ring_module.worker_batch(arrays)
    assert type(batch) is dict and batch["data"].is_shared() and batch["data"].tolist() == arrays["data"].tolist()
    assert batch["tag"] is arrays["tag"]


KILLED_WORKER = """
import os, signal, sys
import torch.utils.data
from brivane.torch import CacheBatchDataset

loader = torch.utils.data.DataLoader(
    CacheBatchDataset(sys.argv[1], batch_size=8), batch_size=None, num_workers=1, multiprocessing_context="fork"
)
running = iter(loader)
first = next(running)
expected = first["data"].tolist()
try:
    os.kill(running._workers[0].pid, signal.SIGKILL)
    for _ in running:
        pass
except RuntimeError as error:  # DataLoader's SIGCHLD handler, or its next wait
    print("raised:", error)
assert first["data"].tolist() == expected  # the slot's memory lives on with the mapping
print("kept")
"""


def test_batches_outlive_a_worker_that_was_killed(caches):
    # In a child: DataLoader's SIGCHLD handler raises wherever the main
    # thread happens to be.
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", KILLED_WORKER, caches["equal"]], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert "raised: DataLoader worker" in done.stdout and done.stdout.endswith("kept\n")

"""brivane.torch across topologies: one global stream per epoch whatever the
world size, batch size and worker count; equal batch counts on every rank;
checkpoints restored by torchdata's StatefulDataLoader and, through the
global state, on another topology."""

import json

import pyarrow.compute as pc
import pytest

import brivane

torch_data = pytest.importorskip("torch.utils.data")
stateful = pytest.importorskip("torchdata.stateful_dataloader")
from brivane.torch import CacheIterableDataset  # noqa: E402
from dataset_support import SAMPLING_MODES  # noqa: E402

SIZES = {"a": 13, "b": 24}
TOTAL = 37
MODES = SAMPLING_MODES


@pytest.fixture(scope="module")
def caches(tmp_path_factory):
    base = tmp_path_factory.mktemp("torch_checkpoint")
    sources = [
        brivane.CacheSource(name, [(f"{name}{i}".encode(), {"i": i}) for i in range(count)])
        for name, count in SIZES.items()
    ]
    results = brivane.write_cache(sources, base, brivane.WriterConfig(show_progress=False))
    return [r.path for r in brivane.check_results(results)]


def ids(batch):
    return [(s.cache_id, s.sample_id) for s in batch]


def batches(dataset, workers, batch_size, loader=torch_data.DataLoader):
    return list(loader(dataset, batch_size=batch_size, num_workers=workers, collate_fn=ids))


def merge(per_rank):
    """The global stream the ranks' batches form, global batch by global batch."""
    stream = []
    for step in zip(*per_rank):
        for batch in step:
            stream += batch
    return stream


def stream_of(caches, mode, **options):
    return ids(CacheIterableDataset(caches, **MODES[mode], **options))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("world, workers, batch", [(1, 2, 4), (2, 2, 4), (3, 1, 5), (2, 2, 1)])
def test_the_epoch_stream_does_not_depend_on_the_topology(caches, mode, world, workers, batch):
    reference = stream_of(caches, mode) + stream_of(caches, mode)  # the padding wraps into the epoch's start
    per_rank = []
    for rank in range(world):
        dataset = CacheIterableDataset(caches, rank=rank, world_size=world, batch_size=batch, **MODES[mode])
        dataset.set_epoch(0)
        per_rank.append(batches(dataset, workers, batch))
    counts = {len(b) for b in per_rank}
    assert len(counts) == 1, [len(b) for b in per_rank]
    stream = merge(per_rank)
    assert stream == reference[: len(stream)]
    assert TOTAL <= len(stream) < TOTAL + world  # the last global batch padded, evenly
    if mode == "weighted":
        second = CacheIterableDataset(caches, rank=0, world_size=world, batch_size=batch, **MODES[mode])
        second.set_epoch(1)
        assert batches(second, workers, batch) != per_rank[0]


@pytest.mark.parametrize(
    "rows, world, batch, drop_last",
    [(33, 2, 16, False), (33, 2, 16, True), (37, 3, 5, False), (5, 4, 2, False), (3, 4, 1, True), (36, 4, 3, False)],
)
def test_every_rank_yields_the_same_number_of_batches(caches, rows, world, batch, drop_last):
    per_rank = []
    for rank in range(world):
        dataset = CacheIterableDataset(
            caches, select=lambda t: t.slice(0, rows), rank=rank, world_size=world, batch_size=batch, drop_last=drop_last
        )
        got = batches(dataset, 2, batch)
        assert sum(len(b) for b in got) == len(dataset)
        per_rank.append(got)
    assert len({len(b) for b in per_rank}) == 1, [len(b) for b in per_rank]
    stream = merge(per_rank)
    if drop_last:
        full = rows // (world * batch) * world * batch
        assert len(stream) == full and len(set(stream)) == full
    else:
        assert set(stream) == set(ids(CacheIterableDataset(caches, select=lambda t: t.slice(0, rows))))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("workers", [0, 2])
def test_stateful_dataloader_restores_mid_epoch(caches, mode, workers):
    def make():
        dataset = CacheIterableDataset(caches, batch_size=4, rank=1, world_size=2, **MODES[mode])
        return stateful.StatefulDataLoader(dataset, batch_size=4, num_workers=workers, collate_fn=ids)

    reference = list(make())
    for taken in (1, 3):
        loader = make()
        running = iter(loader)
        head = [next(running) for _ in range(taken)]
        state = loader.state_dict()
        restored = make()
        restored.load_state_dict(state)
        assert head + list(restored) == reference, taken


def test_a_worker_state_refuses_another_topology(caches):
    dataset = CacheIterableDataset(caches, batch_size=4, rank=0, world_size=2)
    state = json.loads(json.dumps(dataset.state_dict()))
    with pytest.raises(ValueError, match="world_size=2, this dataset has world_size=3.*global_state"):
        CacheIterableDataset(caches, batch_size=4, rank=0, world_size=3).load_state_dict(state)
    with pytest.raises(ValueError, match="not a global state"):
        dataset.load_global_state(state)


@pytest.mark.parametrize("mode", MODES)
def test_the_global_state_resumes_on_another_world_size_and_worker_count(caches, mode):
    world, workers, batch = 2, 2, 4
    first_run = []
    for rank in range(world):
        dataset = CacheIterableDataset(caches, rank=rank, world_size=world, batch_size=batch, **MODES[mode])
        dataset.set_epoch(3)
        first_run.append(batches(dataset, workers, batch)[:2])  # every rank trains two batches
    consumed = merge(first_run)
    state = json.loads(json.dumps(dataset.global_state(2)))
    assert state["epoch"] == 3 and state["position"] == 16

    # Three ranks, one worker, batches of 3 now.
    resumed = []
    for rank in range(3):
        dataset = CacheIterableDataset(caches, rank=rank, world_size=3, batch_size=3, **MODES[mode])
        dataset.load_global_state(state)
        resumed.append(batches(dataset, 1, 3))
    rest = merge(resumed)

    whole = CacheIterableDataset(caches, **MODES[mode])
    whole.set_epoch(3)
    epoch = ids(whole)
    assert consumed == epoch[:16]
    # The remaining 21 samples, once each and in the same order, then padding
    # (one global batch of 9 takes 3 samples per rank; 21 = 2 * 9 + 3 needs none).
    assert rest == epoch[16:]
    if mode != "weighted":
        assert sorted(consumed + rest) == sorted(epoch)

    # The next epoch is the plain next epoch on the new topology.
    nxt = CacheIterableDataset(caches, rank=0, world_size=3, batch_size=3, **MODES[mode])
    nxt.load_global_state(state)
    nxt.set_epoch(4)
    full = CacheIterableDataset(caches, **MODES[mode])
    full.set_epoch(4)
    assert ids(nxt)[:3] == ids(full)[:3]


def test_global_state_at_the_end_of_an_epoch_points_at_the_next(caches):
    dataset = CacheIterableDataset(caches, world_size=2, rank=0, batch_size=4)
    total_batches = -(-len(dataset) // 4)
    assert dataset.global_state(total_batches)["epoch"] == 1
    assert dataset.global_state(total_batches)["position"] == 0
    with pytest.raises(ValueError, match="batches must be an int in"):
        dataset.global_state(total_batches + 1)


def test_global_state_refuses_other_data(caches, tmp_path):
    state = CacheIterableDataset(caches, shuffle=True, seed=4).global_state(1)
    cases = [
        (CacheIterableDataset(caches, shuffle=True, seed=5), "seed 4, this dataset has seed 5"),
        (CacheIterableDataset(caches, shuffle=True, seed=4, replacement=False), "'shuffle' mode.*'permutation'"),
        (CacheIterableDataset(caches, shuffle=True, seed=4, epoch_len=10), "epochs of 37 samples.*10"),
        (CacheIterableDataset(caches[::-1], shuffle=True, seed=4), r"cache 0 \(.*b\) is not the cache"),
        (
            CacheIterableDataset(caches, shuffle=True, seed=4, select=lambda t: t.slice(1)),
            "the state has the caches' full table, this dataset has table",
        ),
    ]
    for dataset, message in cases:
        with pytest.raises(ValueError, match=message):
            dataset.load_global_state(state)


def test_construction_checks_paths_and_schemas(caches, tmp_path):
    with pytest.raises(ValueError, match="not a cache directory"):
        CacheIterableDataset([caches[0], str(tmp_path / "missing")])
    other = brivane.write_cache(
        brivane.CacheSource("c", [(b"x", {"label": "cat"})]), tmp_path, brivane.WriterConfig(show_progress=False)
    )
    with pytest.raises(ValueError, match=r"all caches must share the same metadata schema: .*c has \{label: string\}"):
        CacheIterableDataset([caches[0], brivane.check_results(other)[0].path])


def test_len_with_a_failing_select_names_the_select(caches):
    dataset = CacheIterableDataset(caches, select=lambda t: t.filter(t["i"] != 0))
    with pytest.raises(ValueError, match="select\\(\\) failed on the active table: Arrow"):
        len(dataset)
    empty = CacheIterableDataset(caches, select=lambda t: t.slice(0, 0))
    with pytest.raises(ValueError, match="select\\(\\) left no rows"):
        len(empty)


def test_the_state_identifies_the_data_alike_with_and_without_native_readers(caches):
    # The main process fingerprints caches and table from the files; a reader
    # process from its opened caches. Both must agree, or a state saved in
    # one could not be loaded in the other.
    def odd(table):
        return table.filter(pc.equal(pc.bit_wise_and(table["i"], 1), 1))

    fresh = CacheIterableDataset(caches, select=odd).global_state(0)
    used = CacheIterableDataset(caches, select=odd)
    list(used)  # builds its native reader in this process, which fingerprints the table
    assert used.global_state(0, epoch=0) == fresh
    assert fresh["caches"] == brivane.open_dataset(caches).state_dict()["caches"]

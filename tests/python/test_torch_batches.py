"""brivane.torch batch mode: CacheBatchDataset yields the per-sample
adapter's batches, built natively, for DataLoader(batch_size=None), split
across ranks and DataLoader workers alike, and checkpoints like it."""

import json

import numpy as np
import pyarrow as pa
import pytest

import brivane

torch = pytest.importorskip("torch")
torch_data = pytest.importorskip("torch.utils.data")
stateful = pytest.importorskip("torchdata.stateful_dataloader")
from brivane.torch import CacheBatchDataset, CacheIterableDataset, to_tensors  # noqa: E402
from dataset_support import SAMPLING_MODES  # noqa: E402

SIZES = {"a": 13, "b": 24}
MODES = SAMPLING_MODES


@pytest.fixture(scope="module")
def caches(tmp_path_factory):
    base = tmp_path_factory.mktemp("torch_batches")
    sources = [
        brivane.CacheSource(
            name, [(f"{name}{i:03d}".encode(), {"i": i, "tag": f"t{i % 3}", "w": i / 2}) for i in range(count)]
        )
        for name, count in SIZES.items()
    ]
    results = brivane.write_cache(sources, base, brivane.WriterConfig(show_progress=False))
    return [r.path for r in brivane.check_results(results)]


def batch_ids(batch):
    return list(zip(batch["cache_id"].tolist(), batch["sample_id"].tolist()))


def sample_ids(samples):
    return [(s.cache_id, s.sample_id) for s in samples]


def load(dataset, workers, loader=torch_data.DataLoader):
    return [batch_ids(b) for b in loader(dataset, batch_size=None, num_workers=workers)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("world, workers, batch", [(1, 0, 4), (2, 2, 4), (3, 1, 5), (2, 0, 16)])
def test_batches_are_the_per_sample_adapters_batches(caches, mode, world, workers, batch):
    counts = set()
    for rank in range(world):
        options = dict(rank=rank, world_size=world, batch_size=batch, **MODES[mode])
        batched = CacheBatchDataset(caches, **options)
        got = load(batched, workers)
        expected = list(
            torch_data.DataLoader(CacheIterableDataset(caches, **options), batch_size=batch, num_workers=workers, collate_fn=sample_ids)
        )
        assert got == expected
        assert len(got) == len(batched)
        counts.add(len(got))
    assert len(counts) == 1  # every rank the same number of batches


@pytest.mark.parametrize("drop_last", [False, True])
def test_awkward_sizes_pad_or_drop_evenly(caches, drop_last):
    per_rank = [
        load(CacheBatchDataset(caches, select=lambda t: t.slice(0, 33), rank=r, world_size=2, batch_size=16, drop_last=drop_last), 2)
        for r in range(2)
    ]
    assert [len(b) for b in per_rank] == [1, 1] if drop_last else [[len(x) for x in b] for b in per_rank] == [[16, 1], [16, 1]]


def test_outputs_columns_and_transform(caches):
    [torch_batch] = list(CacheBatchDataset(caches[0], batch_size=13, columns=["tag", "i"]))
    assert list(torch_batch) == ["data", "cache_id", "sample_id", "tag", "i"]
    assert torch_batch["data"].dtype == torch.uint8 and torch_batch["data"].shape == (13, 4)
    assert bytes(torch_batch["data"][2].numpy()) == b"a002"
    assert torch_batch["i"].tolist() == list(range(13)) and torch_batch["sample_id"].dtype == torch.int64
    # Strings as object arrays, which DataLoader's conversion leaves alone.
    assert isinstance(torch_batch["tag"], np.ndarray) and torch_batch["tag"][:3].tolist() == ["t0", "t1", "t2"]
    [loaded] = list(torch_data.DataLoader(CacheBatchDataset(caches[0], batch_size=13), batch_size=None, num_workers=1))
    assert loaded["tag"].tolist() == torch_batch["tag"].tolist() and torch.equal(loaded["data"], torch_batch["data"])
    [np_batch] = list(CacheBatchDataset(caches[0], batch_size=13, output="numpy"))
    assert isinstance(np_batch["w"], np.ndarray) and np_batch["w"][3] == 1.5
    [arrow_batch] = list(CacheBatchDataset(caches[0], batch_size=13, output="arrow", columns=[]))
    assert isinstance(arrow_batch, pa.RecordBatch) and arrow_batch.schema.names == ["data", "cache_id", "sample_id"]
    sizes = list(CacheBatchDataset(caches, batch_size=10, transform=lambda b: b["data"].shape[0]))
    assert sizes == [10, 10, 10, 7]
    for options, error, text in [
        (dict(batch_size=0), ValueError, "batch_size must be a positive int"),
        (dict(batch_size=4, output="pandas"), ValueError, "output must be one of"),
        (dict(batch_size=4, columns=["nope"]), ValueError, "unknown metadata column 'nope'"),
    ]:
        with pytest.raises(error, match=text):
            CacheBatchDataset(caches, **options)


def test_to_tensors_of_unequal_payloads(tmp_path):
    source = brivane.CacheSource("u", [(b"x" * (i + 1), {"f": i % 2 == 0}) for i in range(5)])
    [result] = brivane.write_cache([source], tmp_path, brivane.WriterConfig(show_progress=False))
    [batch] = list(brivane.open_dataset(result.path).iter_batches(5))
    tensors = to_tensors(batch)
    values, offsets = tensors["data"]
    assert values.dtype == torch.uint8 and offsets.tolist() == [0, 1, 3, 6, 10, 15]
    assert tensors["f"].dtype == torch.bool and tensors["f"].tolist() == [True, False, True, False, True]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("workers", [0, 2])
def test_stateful_dataloader_restores_mid_epoch(caches, mode, workers):
    def make():
        dataset = CacheBatchDataset(caches, batch_size=4, rank=1, world_size=2, **MODES[mode])
        return stateful.StatefulDataLoader(dataset, batch_size=None, num_workers=workers)

    reference = [batch_ids(b) for b in make()]
    for taken in (1, 3):
        loader = make()
        running = iter(loader)
        head = [batch_ids(next(running)) for _ in range(taken)]
        state = loader.state_dict()
        restored = make()
        restored.load_state_dict(state)
        assert head + [batch_ids(b) for b in restored] == reference, taken


@pytest.mark.parametrize("mode", MODES)
def test_the_global_state_resumes_on_another_topology(caches, mode):
    first = []
    for rank in range(2):
        dataset = CacheBatchDataset(caches, rank=rank, world_size=2, batch_size=4, **MODES[mode])
        dataset.set_epoch(3)
        first.append(load(dataset, 2)[:2])
    consumed = [i for step in zip(*first) for b in step for i in b]
    state = json.loads(json.dumps(dataset.global_state(2)))
    resumed = []
    for rank in range(3):
        dataset = CacheBatchDataset(caches, rank=rank, world_size=3, batch_size=3, **MODES[mode])
        dataset.load_global_state(state)
        resumed.append(load(dataset, 1))
    rest = [i for step in zip(*resumed) for b in step for i in b]
    whole = CacheIterableDataset(caches, **MODES[mode])
    whole.set_epoch(3)
    epoch = sample_ids(whole)
    assert consumed + rest == epoch


def test_a_dataset_serves_a_map_style_loader_from_forked_workers(caches):
    # dataset[i] reads on the calling thread, so DataLoader worker processes
    # (forked, without the parent's worker threads) can index it.
    dataset = brivane.open_dataset(caches, shuffle=True, seed=2)
    expected = [tuple(dataset[i]) for i in range(len(dataset))]
    loader = torch_data.DataLoader(
        dataset, batch_size=4, num_workers=2, collate_fn=lambda samples: [tuple(s) for s in samples],
        multiprocessing_context="fork", timeout=120,
    )
    assert [s for batch in loader for s in batch] == expected

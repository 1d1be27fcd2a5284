"""Checkpointing a Dataset: state_dict / load_state_dict resume the exact
stream, set_epoch jumps to an epoch, permutation epochs visit each row once,
and the epoch follows a replaced table."""

import collections
import itertools
import json

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import brivane

SIZES = {"a": 12, "b": 9}
TOTAL = sum(SIZES.values())


@pytest.fixture(scope="module")
def runtime():
    return brivane.DatasetRuntime(2)


def write(base, sizes, tag=""):
    sources = [
        brivane.CacheSource(name, [(f"{tag}{name}{i}".encode(), {"i": i, "odd": i % 2 == 1}) for i in range(n)])
        for name, n in sizes.items()
    ]
    results = brivane.write_cache(sources, base, brivane.WriterConfig(show_progress=False))
    return [r.path for r in brivane.check_results(results)]


@pytest.fixture(scope="module")
def caches(tmp_path_factory):
    return write(tmp_path_factory.mktemp("resume"), SIZES)


MODES = {
    "sequential": dict(),
    "weighted": dict(shuffle=True, seed=5),
    "permutation": dict(shuffle=True, seed=5, replacement=False),
}


def replaced_table(dataset):
    """Odd rows of both caches, one of them listed twice, with uneven weights."""
    table = dataset.metadata_table()
    odd = table.filter(pc.field("odd"))
    odd = pa.concat_tables([odd, odd.slice(0, 1)])
    weights = pa.array([1.0 + (k % 3) for k in range(odd.num_rows)], pa.float64())
    return odd.set_column(odd.schema.get_field_index("weight"), "weight", weights)


def open_in(caches, runtime, mode, table):
    dataset = brivane.open_dataset(caches, runtime=runtime, prefetch_size=4, **MODES[mode])
    if table:
        dataset.update_metadata_table(replaced_table(dataset))
    return dataset


def ids(samples):
    return [(s.cache_id, s.sample_id) for s in samples]


def consume(dataset, k):
    """Takes k items from successive epochs; returns them and the epoch
    iterator they ended in."""
    taken, epoch = [], iter(dataset)
    while len(taken) < k:
        got = ids(itertools.islice(epoch, k - len(taken)))
        taken += got
        if len(taken) < k:
            epoch = iter(dataset)
    return taken, epoch


@pytest.mark.parametrize("table", [False, True], ids=["full-table", "replaced-table"])
@pytest.mark.parametrize("mode", MODES)
def test_resume_continues_the_uninterrupted_stream(caches, runtime, mode, table):
    reference = open_in(caches, runtime, mode, table)
    epoch_len = len(reference)
    stream = [item for _ in range(3) for item in ids(reference)]
    # At the start, after the first item, mid-epoch, at the last item of an
    # epoch, at its end and across an epoch boundary.
    for k in (0, 1, 5, epoch_len - 1, epoch_len, epoch_len + 3):
        interrupted = open_in(caches, runtime, mode, table)
        taken, running = consume(interrupted, k)
        assert taken == stream[:k]
        state = json.loads(json.dumps(interrupted.state_dict()))
        assert state["position"] == k % epoch_len and state["epoch"] == k // epoch_len
        resumed = open_in(caches, runtime, mode, table)
        resumed.load_state_dict(state)
        rest = ids(resumed) + ids(resumed)
        assert len(rest) == 2 * epoch_len - k % epoch_len
        assert rest == stream[k : k + len(rest)], k
        # Read in batches of 4, the same state resumes mid-batch (k = 5).
        batched = open_in(caches, runtime, mode, table)
        batched.load_state_dict(state)
        got = [
            pair
            for batch in batched.iter_batches(4)
            for pair in zip(batch.column("cache_id").to_pylist(), batch.column("sample_id").to_pylist())
        ]
        assert got == stream[k : k + epoch_len - k % epoch_len], k
        # The interrupted run itself goes on unchanged.
        end = k if k and k % epoch_len == 0 else (k // epoch_len + 1) * epoch_len
        assert ids(running) == stream[k:end]


def test_resume_keeps_a_changed_epoch_length_for_later_epochs(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=3)
    dataset.set_epoch_len(10)
    reference = ids(dataset)
    dataset.set_epoch_len(4)
    reference += ids(dataset)

    interrupted = brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=3)
    interrupted.set_epoch_len(10)
    running = iter(interrupted)
    head = ids(itertools.islice(running, 6))
    interrupted.set_epoch_len(4)  # takes effect with the next epoch
    resumed = brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=3)
    resumed.load_state_dict(interrupted.state_dict())
    assert len(resumed) == 10
    assert head + ids(resumed) + ids(resumed) == reference


def test_set_epoch_jumps_to_that_epoch_of_the_stream(caches, runtime):
    for mode in MODES:
        dataset = brivane.open_dataset(caches, runtime=runtime, **MODES[mode])
        epochs = [ids(dataset) for _ in range(4)]
        jumper = brivane.open_dataset(caches, runtime=runtime, **MODES[mode])
        jumper.set_epoch(2)
        assert ids(jumper) == epochs[2]
        assert ids(jumper) == epochs[3]  # and goes on from there
        jumper.set_epoch(0)
        assert ids(jumper) == epochs[0]
        assert jumper.state_dict()["epoch"] == 1


def test_restoring_deep_into_an_epoch_reads_no_skipped_sample(caches, runtime):
    # Position 10**9 reached two ways: the start of epoch 10**6 of 1000-sample
    # epochs, and a state 10**9 samples into one long epoch. Only the second
    # skips inside an epoch; both must land on the same stream position.
    for mode in ("weighted", "permutation"):
        jumper = brivane.open_dataset(caches, runtime=runtime, **MODES[mode])
        jumper.set_epoch_len(1000)
        jumper.set_epoch(10**6)
        expected = ids(itertools.islice(iter(jumper), 5))

        long_run = brivane.open_dataset(caches, runtime=runtime, **MODES[mode])
        long_run.set_epoch_len(10**12)
        state = long_run.state_dict()
        state["position"] = 10**9
        resumed = brivane.open_dataset(caches, runtime=runtime, **MODES[mode])
        resumed.load_state_dict(state)
        assert ids(itertools.islice(iter(resumed), 5)) == expected


def test_loading_a_state_from_other_data_fails_saying_what_differs(caches, runtime, tmp_path):
    dataset = brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=5)
    next(iter(dataset))
    state = dataset.state_dict()
    other = write(tmp_path, SIZES, tag="x")  # same shape, other contents
    cases = [
        (brivane.open_dataset(other, runtime=runtime, shuffle=True, seed=5), state, r"cache 0 \(.*/a\) is not the cache"),
        (brivane.open_dataset(caches[:1], runtime=runtime, shuffle=True, seed=5), state, "saved over 2 cache"),
        (brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=6), state, "seed 5, this dataset has seed 6"),
        (brivane.open_dataset(caches, runtime=runtime), state, "saved in 'shuffle' mode.*'sequential'"),
        (brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=5), {**state, "version": 99}, "version 99"),
        (brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=5), {**state, "position": 10**6}, "position"),
    ]
    for target, saved, message in cases:
        with pytest.raises(ValueError, match=message):
            target.load_state_dict(saved)

    filtered = brivane.open_dataset(caches, runtime=runtime, shuffle=True, seed=5)
    filtered.update_metadata_table(replaced_table(filtered))
    with pytest.raises(ValueError, match="the state has the caches' full table, this dataset has table"):
        filtered.load_state_dict(state)
    with pytest.raises(ValueError, match="the state has table .*, this dataset has the caches' full table"):
        dataset.load_state_dict(filtered.state_dict())


@pytest.mark.parametrize("n", [1, 2, 3, 1000])
def test_permutation_yields_each_active_row_once_per_epoch(tmp_path, runtime, n):
    [path] = write(tmp_path, {"p": n})
    dataset = brivane.open_dataset(path, runtime=runtime, shuffle=True, seed=9, replacement=False)
    assert "permuted" in repr(dataset)
    epochs = [[s.sample_id for s in dataset] for _ in range(3)]
    for epoch in epochs:
        assert sorted(epoch) == list(range(n))
    if n >= 1000:
        assert epochs[0] != epochs[1] != epochs[2]
    # Repeated rows come twice; weights do not matter.
    table = dataset.metadata_table()
    doubled = pa.concat_tables([table, table.slice(0, 1)])
    doubled = doubled.set_column(
        doubled.schema.get_field_index("weight"), "weight", pa.array([1e-9] * doubled.num_rows, pa.float64())
    )
    dataset.update_metadata_table(doubled)
    assert len(dataset) == n + 1
    assert collections.Counter(s.sample_id for s in dataset) == collections.Counter([*range(n), 0])


def test_replacement_false_needs_shuffle(caches):
    with pytest.raises(ValueError, match="replacement=False needs shuffle=True"):
        brivane.open_dataset(caches, replacement=False)


def test_epoch_follows_a_replaced_table_unless_its_length_was_set(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    table = dataset.metadata_table()
    odd = table.filter(pc.field("odd"))
    dataset.update_metadata_table(odd)
    assert len(dataset) == odd.num_rows
    assert ids(dataset) == list(zip(odd["cache_id"].to_pylist(), odd["sample_id"].to_pylist()))

    fixed = brivane.open_dataset(caches, runtime=runtime)
    fixed.set_epoch_len(5)
    fixed.update_metadata_table(odd)
    assert len(fixed) == 5


def test_native_position_methods_refuse_bad_arguments_without_moving_counters(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    native = dataset.native
    with pytest.raises(ValueError, match="sampling without replacement needs a shuffled dataset"):
        native._set_without_replacement(True)
    with pytest.raises(ValueError, match=f"sequential cursor {TOTAL} is outside the active population of {TOTAL}"):
        native._set_sampling_counters(TOTAL, 0)
    before = native._sampling_state()
    with pytest.raises(ValueError, match="run must be at least 1"):
        native._iter_pattern(0, 0, 0, 1, 3)
    assert native._sampling_state() == before
    # Runs of 2 from position 4, 10 apart, first item skipped: positions 5, 14, 15 and 24 - 21 = 3.
    assert [(s[2], s[3]) for s in native._iter_pattern(1, 4, 2, 10, 4)] == [(0, 5), (1, 2), (1, 3), (0, 3)]
    assert native._sampling_state()["sequential_cursor"] == 0  # planned a whole epoch of 21

"""Batched reads: Dataset.iter_batches, take and __getitem__ yield what
per-sample iteration yields, as Arrow record batches built by the workers;
the conversions view them without a copy; batched epochs resume exactly."""

import itertools
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import brivane
from dataset_support import corrupt_record, index_row

SIZES = {"a": 23, "c": 18}


def meta(name, i):
    return {"flag": i % 3 == 0, "n": i - 7, "x": i / 4, "s": f"{name}-{'é' * (i % 4)}"}


def payload(name, i, equal):
    return f"{name}:{i:04d}".encode() if equal else (name.encode() * (i % 5 + 1))


def write(base, sizes=SIZES, *, algo="none", equal=True, metadata=meta):
    sources = [
        brivane.CacheSource(name, [(payload(name, i, equal), metadata(name, i)) for i in range(n)])
        for name, n in sizes.items()
    ]
    config = brivane.WriterConfig(
        show_progress=False, shard_compression=brivane.ShardCompression(algo, 2.0 if algo == "lz4" else 1.0)
    )
    return [r.path for r in brivane.write_cache(sources, base, config)]


@pytest.fixture(scope="module")
def runtime():
    return brivane.DatasetRuntime(2)


@pytest.fixture(scope="module")
def caches(tmp_path_factory):
    return write(tmp_path_factory.mktemp("batches"))


MODES = {
    "sequential": dict(),
    "weighted": dict(shuffle=True, seed=11),
    "permutation": dict(shuffle=True, seed=11, replacement=False),
}


def reweighted(dataset):
    """Rows with flag set, the first one listed twice, uneven weights."""
    table = dataset.metadata_table().filter(pc.field("flag"))
    table = pa.concat_tables([table, table.slice(0, 1)])
    weights = pa.array([1.0 + (k % 4) for k in range(table.num_rows)], pa.float64())
    return table.set_column(table.schema.get_field_index("weight"), "weight", weights)


def open_in(caches, runtime, mode, table=False, **kwargs):
    dataset = brivane.open_dataset(caches, runtime=runtime, prefetch_size=4, **MODES[mode], **kwargs)
    if table:
        dataset.update_metadata_table(reweighted(dataset))
    return dataset


def rows_of(batches):
    """Per row: (data, metadata, cache_id, sample_id), as per-sample iteration gives it."""
    out = []
    for batch in batches:
        names = batch.schema.names
        for row in batch.to_pylist():
            out.append((row["data"], {k: row[k] for k in names[3:]}, row["cache_id"], row["sample_id"]))
    return out


def samples_of(dataset):
    return [tuple(s) for s in dataset]


@pytest.mark.parametrize("table", [False, True], ids=["full-table", "replaced-table"])
@pytest.mark.parametrize("mode", MODES)
def test_batches_hold_the_per_sample_stream(caches, runtime, mode, table):
    per_sample = open_in(caches, runtime, mode, table)
    batched = open_in(caches, runtime, mode, table)
    for batch_size in (1, 4, 7, 100):  # successive epochs, each continuing the stream
        expected = samples_of(per_sample)
        batches = list(batched.iter_batches(batch_size))
        assert [b.num_rows for b in batches[:-1]] == [batch_size] * (len(batches) - 1)
        assert rows_of(batches) == expected
        assert batched.native._sampling_state() == per_sample.native._sampling_state()


@pytest.mark.parametrize(
    "algo, equal", [("none", True), ("lz4", True), ("none", False), ("lz4", False)], ids=["none", "lz4", "none-unequal", "lz4-unequal"]
)
def test_payload_layouts_and_compression(tmp_path, runtime, algo, equal):
    paths = write(tmp_path, {"a": 30}, algo=algo, equal=equal)
    dataset = brivane.open_dataset(paths, runtime=runtime)
    batches = list(dataset.iter_batches(8))
    assert rows_of(batches) == samples_of(dataset)
    for batch in batches:
        assert batch.schema.field("data").type == pa.binary()
        assert batch.column("data").buffers()[0] is None  # no validity bitmap
        data = brivane.to_numpy(batch)["data"]
        expected = batch.column("data").to_pylist()
        if equal:
            assert data.dtype == np.uint8 and data.shape == (batch.num_rows, len(expected[0]))
            assert [bytes(row) for row in data] == expected
        else:
            values, offsets = data
            assert [bytes(values[offsets[i] : offsets[i + 1]]) for i in range(batch.num_rows)] == expected


@pytest.mark.parametrize("algo", ["none", "lz4"])
def test_large_records_are_read_whole(tmp_path, runtime, algo):
    # Records past the size read in runs; one with metadata longer than the
    # head read first, so its payload starts beyond it.
    sources = [
        brivane.CacheSource(
            "big",
            [(bytes([i]) * (70_000 + 3 * i) + os.urandom(1000), {"note": "n" * (5000 if i == 2 else i)}) for i in range(6)],
        )
    ]
    config = brivane.WriterConfig(
        show_progress=False, shard_compression=brivane.ShardCompression(algo, 2.0 if algo == "lz4" else 1.0)
    )
    [result] = brivane.write_cache(sources, tmp_path, config)
    dataset = brivane.open_dataset(result.path, runtime=runtime)
    assert rows_of(dataset.iter_batches(4)) == samples_of(dataset)
    assert rows_of([dataset.take([5, 2, 2])]) == [samples_of(dataset)[i] for i in (5, 2, 2)]
    # Validating datasets read through the checking per-sample reader.
    checked = brivane.open_dataset(result.path, runtime=runtime, validate=True)
    assert rows_of(checked.iter_batches(4)) == samples_of(dataset)


@pytest.mark.parametrize("algo", ["none", "lz4"])
def test_runs_of_records_stop_at_shard_ends(tmp_path, runtime, algo):
    # Small shards of unequal records: the reads that take neighbouring
    # records together meet shard ends inside batches, in every sampling mode;
    # a corrupt record first or last in its shard fails as it does alone.
    sources = [brivane.CacheSource("s", [(bytes([i]) * (40 + 17 * (i % 7)), meta("s", i)) for i in range(60)])]
    config = brivane.WriterConfig(
        show_progress=False,
        max_shard_bytes=700,
        shard_compression=brivane.ShardCompression(algo, 2.0 if algo == "lz4" else 1.0),
    )
    [result] = brivane.write_cache(sources, tmp_path, config)
    shards = [index_row(result.path, i)[0] for i in range(60)]
    assert len(set(shards)) > 5
    for mode in MODES:
        dataset = brivane.open_dataset(result.path, runtime=runtime, **MODES[mode])
        assert rows_of(dataset.iter_batches(9)) == samples_of(open_in([result.path], runtime, mode))
    # A shard cut short after the dataset was opened: the read of a run that
    # reaches past its new end fails as the per-sample read does.
    dataset = brivane.open_dataset(result.path, runtime=runtime)
    reference = brivane.open_dataset(result.path, runtime=runtime)
    shard, offset, length = index_row(result.path, 59)
    last_shard = os.path.join(result.path, "shards", f"{shard:06d}.bin")
    original = open(last_shard, "rb").read()
    os.truncate(last_shard, offset + length // 2)
    try:
        with pytest.raises(Exception) as per_sample:
            list(reference)
        with pytest.raises(type(per_sample.value)) as batched:
            list(dataset.iter_batches(9))
        assert str(batched.value) == str(per_sample.value)
    finally:
        with open(last_shard, "wb") as f:
            f.write(original)
    first = next(i for i in range(1, 60) if shards[i] != shards[i - 1])
    for bad in (first, first - 1):
        corrupt_record(result.path, bad)
        with pytest.raises(Exception) as per_sample:
            list(brivane.open_dataset(result.path, runtime=runtime))
        with pytest.raises(type(per_sample.value)) as batched:
            list(brivane.open_dataset(result.path, runtime=runtime).iter_batches(9))
        assert str(batched.value) == str(per_sample.value)


def test_metadata_columns_keep_the_table_types_and_can_be_chosen(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    table_schema = dataset.metadata_table().schema
    [batch] = list(dataset.iter_batches(100))
    assert batch.schema.names == ["data", "cache_id", "sample_id", "flag", "n", "s", "x"]
    for name in ("cache_id", "sample_id", "flag", "n", "x", "s"):
        assert batch.schema.field(name).type == table_schema.field(name).type
        assert not batch.schema.field(name).nullable
    [chosen] = list(dataset.iter_batches(100, columns=["s", "n"]))
    assert chosen.schema.names == ["data", "cache_id", "sample_id", "s", "n"]
    assert chosen.column("s") == batch.column("s")
    [bare] = list(dataset.iter_batches(100, columns=[]))
    assert bare.schema.names == ["data", "cache_id", "sample_id"]

    before = dataset.native._sampling_state()
    for columns, error, text in [
        (["nope"], ValueError, "unknown metadata column 'nope' (the schema has flag, n, s, x)"),
        (["n", "n"], ValueError, "metadata column 'n' is asked for twice"),
        ("n", TypeError, "columns must be a sequence"),
        ([1], TypeError, "columns must hold str"),
    ]:
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            dataset.iter_batches(4, columns=columns)
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="batch_size must be a positive int"):
            dataset.iter_batches(bad)
    assert dataset.native._sampling_state() == before  # refused calls plan nothing


def test_empty_metadata_schema(tmp_path, runtime):
    paths = write(tmp_path, {"a": 5}, metadata=lambda name, i: {})
    dataset = brivane.open_dataset(paths, runtime=runtime)
    [batch] = list(dataset.iter_batches(10))
    assert batch.schema.names == ["data", "cache_id", "sample_id"]
    assert rows_of([batch]) == samples_of(dataset)
    assert dataset[2] == brivane.Sample(b"a:0002", {}, 0, 2)


def test_drop_last_and_short_last_batch(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    assert [b.num_rows for b in dataset.iter_batches(10)] == [10, 10, 10, 10, 1]
    assert [b.num_rows for b in dataset.iter_batches(10, drop_last=True)] == [10, 10, 10, 10]
    assert list(dataset.iter_batches(100, drop_last=True)) == []
    # A dropped tail still completes the epoch: the next one starts afresh.
    assert dataset.state_dict()["position"] == 0 and dataset.state_dict()["epoch"] == 3
    assert [b.num_rows for b in dataset.iter_batches(2**64 - 1)] == [41]


def test_take_and_getitem_follow_the_active_table(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    every = samples_of(brivane.open_dataset(caches, runtime=runtime))
    rows = [40, 0, 3, 3, 22]
    batch = dataset.take(rows)
    assert rows_of([batch]) == [every[r] for r in rows]
    assert rows_of([dataset.take(np.array(rows, dtype=np.int64))]) == [every[r] for r in rows]
    big = list(range(41)) * 5  # read in pieces by both workers, joined in order
    assert rows_of([dataset.take(big)]) == [every[r] for r in big]
    assert dataset.take([]).num_rows == 0
    assert dataset.take([], columns=["s"]).schema.names == ["data", "cache_id", "sample_id", "s"]
    assert tuple(dataset[5]) == every[5] and tuple(dataset[-1]) == every[-1]
    assert isinstance(dataset[0], brivane.Sample)
    for bad in (41, -42):
        with pytest.raises(IndexError, match="out of range for an active table of 41 rows"):
            dataset[bad]
    with pytest.raises(IndexError):
        dataset.take([0, 41])
    with pytest.raises(IndexError):
        dataset.take([-1])
    with pytest.raises(TypeError):
        dataset["0"]
    # Rows of a replaced table map to its samples.
    table = reweighted(dataset)
    dataset.update_metadata_table(table)
    picked = dataset.take([0, table.num_rows - 1])
    assert picked.column("cache_id").to_pylist() == [table["cache_id"][0].as_py(), table["cache_id"][-1].as_py()]
    assert picked.column("sample_id").to_pylist() == [table["sample_id"][0].as_py(), table["sample_id"][-1].as_py()]
    assert dataset.state_dict()["position"] == 0 and dataset.native._sampling_state()["draw_offset"] == 0


def test_to_numpy_views_the_batch(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    [batch] = list(dataset.iter_batches(64))
    arrays = brivane.to_numpy(batch)
    assert arrays["data"].shape == (41, 6) and arrays["data"].dtype == np.uint8
    assert not arrays["data"].flags.writeable  # a view of the batch's buffer, not a copy
    assert arrays["data"].ctypes.data == batch.column("data").buffers()[2].address
    assert arrays["n"].dtype == np.int64 and arrays["n"].ctypes.data == batch.column("n").buffers()[1].address
    assert arrays["x"].dtype == np.float64 and arrays["cache_id"].dtype == np.uint64
    assert arrays["flag"].dtype == np.bool_ and arrays["flag"].tolist() == batch.column("flag").to_pylist()
    assert arrays["s"] == batch.column("s").to_pylist()
    # A slice of a batch is viewed at its offset.
    part = brivane.to_numpy(batch.slice(3, 2))
    assert [bytes(r) for r in part["data"]] == batch.column("data").to_pylist()[3:5]
    assert part["sample_id"].tolist() == batch.column("sample_id").to_pylist()[3:5]
    assert part["flag"].tolist() == batch.column("flag").to_pylist()[3:5]
    assert part["x"].tolist() == batch.column("x").to_pylist()[3:5]
    with pytest.raises(TypeError, match="binary column"):
        brivane.payload_to_numpy(pa.array([1, 2]))


CONVERTED = [
    # (column, NumPy dtype or None for lists of str); each also with a null
    pa.array([1, -2, 3, 4], pa.int8()),
    pa.array([1, 2, 3, 4], pa.uint16()),
    pa.array([1, -2, 3, 4], pa.int32()),
    pa.array([1, 2, 3, 2**64 - 1], pa.uint64()),
    pa.array([0.5, 1.5, -2.0, 3.25], pa.float16()),
    pa.array([0.5, 1.5, -2.0, 3.25], pa.float32()),
    pa.array([True, False, True, True]),
    pa.array(["a", "b", "a", "é"]),
    pa.array(["a", "", "a", "é"], pa.large_string()),
    pa.array([b"ab", b"cd", b"ef", b"gh"]),
    pa.array([b"ab", b"c", b"", b"defg"], pa.large_binary()),
    pa.array([b"ab", b"cd", b"ef", b"gh"], pa.binary(2)),
    pa.array([1, 2, 3, 4], pa.timestamp("ms")),
]


def _as_lists(value):
    if isinstance(value, tuple):  # (values, offsets)
        values, offsets = value
        return [bytes(values[offsets[i]:offsets[i + 1]]) for i in range(len(offsets) - 1)]
    if isinstance(value, np.ndarray) and value.ndim == 2:
        return [bytes(row) for row in value]
    return list(value)


@pytest.mark.parametrize("column", CONVERTED, ids=lambda c: str(c.type))
@pytest.mark.parametrize("nulls", [False, True])
def test_to_numpy_of_any_record_batch(column, nulls):
    # Every column type, at a slice's offset, with and without nulls, gives
    # what pyarrow's own conversion gives.
    if nulls:
        column = pa.concat_arrays([column, pa.nulls(1, column.type)])
    batch = pa.RecordBatch.from_arrays([column, pa.array(range(len(column)))], ["c", "k"])
    for part in (batch, batch.slice(1, len(batch) - 1), batch.slice(2, 0)):
        want = part.column("c")
        if pa.types.is_binary(want.type) or pa.types.is_large_binary(want.type) or pa.types.is_fixed_size_binary(want.type):
            if nulls and want.null_count:
                with pytest.raises(ValueError, match="nulls"):
                    brivane.to_numpy(part)
                continue
            got = _as_lists(brivane.to_numpy(part)["c"])
            assert got == want.to_pylist()
            assert _as_lists(brivane.payload_to_numpy(want)) == want.to_pylist()
            continue
        got = brivane.to_numpy(part)["c"]
        if pa.types.is_string(want.type) or pa.types.is_large_string(want.type):
            assert got == want.to_pylist()
        else:
            np.testing.assert_array_equal(got, want.to_numpy(zero_copy_only=False))
        assert brivane.to_numpy(part)["k"].tolist() == part.column("k").to_pylist()


def test_converted_views_keep_their_batch_alive():
    # A view outlives the batch (and its capsule) it came from, read-only.
    batch = pa.RecordBatch.from_arrays([pa.array([b"abc", b"def"]), pa.array([7, 8], pa.uint64())], ["data", "n"])
    arrays = brivane.to_numpy(batch)
    del batch
    import gc

    gc.collect()
    assert [bytes(r) for r in arrays["data"]] == [b"abc", b"def"] and arrays["n"].tolist() == [7, 8]
    with pytest.raises(ValueError):
        arrays["n"][0] = 1


def test_converting_a_batch_imports_no_pandas(caches):
    # pyarrow's own to_numpy imports pandas on first use when it is installed,
    # which costs more than an epoch of small batches.
    code = (
        "import sys, brivane\n"
        f"batch = next(brivane.open_dataset({caches!r}).iter_batches(8))\n"
        "brivane.to_numpy(batch)\n"
        "print('pandas' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"


def test_batches_outlive_their_dataset_and_iterator(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    batches = dataset.iter_batches(5)
    first = next(batches)
    expected = first.column("data").to_pylist()
    del batches, dataset
    assert first.column("data").to_pylist() == expected


def test_batch_memory_is_freed_with_the_last_reference(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    list(dataset.iter_batches(8))  # the stored metadata tables stay loaded
    base = pa.total_allocated_bytes()
    batches = list(dataset.iter_batches(8))
    assert pa.total_allocated_bytes() > base
    view = brivane.to_numpy(batches[0])["data"]
    del batches
    assert pa.total_allocated_bytes() > base  # the view keeps its batch's payloads
    del view
    assert pa.total_allocated_bytes() == base


def test_failing_sample_raises_its_error_from_its_batch(tmp_path, runtime):
    [path] = write(tmp_path, {"a": 40})
    corrupt_record(path, 13)
    with pytest.raises(Exception) as per_sample:
        list(brivane.open_dataset(path, runtime=runtime))
    batches = brivane.open_dataset(path, runtime=runtime).iter_batches(5)
    assert [b.num_rows for b in itertools.islice(batches, 2)] == [5, 5]
    with pytest.raises(type(per_sample.value)) as batched:
        next(batches)
    assert str(batched.value) == str(per_sample.value)
    assert list(batches) == []  # the iteration has ended
    dataset = brivane.open_dataset(path, runtime=runtime)
    with pytest.raises(type(per_sample.value), match=str(per_sample.value)):
        dataset.take([2, 13])
    with pytest.raises(type(per_sample.value)) as single:
        dataset[13]
    assert str(single.value) == str(per_sample.value)
    assert dataset[12].sample_id == 12 and dataset[14].sample_id == 14


def test_iterators_dropped_mid_epoch_leave_the_runtime_usable(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    for _ in range(20):
        batches = dataset.iter_batches(3)
        next(batches)
        del batches
    assert rows_of(dataset.iter_batches(7)) == samples_of(brivane.open_dataset(caches, runtime=runtime))


def test_ctrl_c_while_waiting_raises_keyboard_interrupt(tmp_path):
    # One worker reading huge batches of an endless epoch: the consumer is
    # nearly always waiting when the signal comes.
    [path] = write(tmp_path, {"a": 4000}, equal=False)
    script = tmp_path / "child.py"
    script.write_text(
        textwrap.dedent(
            """
            import os, signal, sys, threading, time
            import brivane
            dataset = brivane.open_dataset(sys.argv[1], num_workers=1, shuffle=True)
            dataset.set_epoch_len(10**12)
            batches = dataset.iter_batches(4000)
            # Started in the background by a shell, Python inherits an ignored SIGINT.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            try:
                for batch in batches:
                    pass
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """
        )
    )
    done = subprocess.run([sys.executable, str(script), path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "interrupted"


def test_waiting_lets_other_threads_run(tmp_path):
    [path] = write(tmp_path, {"a": 2000}, equal=False)
    script = tmp_path / "child.py"
    script.write_text(
        textwrap.dedent(
            """
            import sys, threading
            import brivane
            dataset = brivane.open_dataset(sys.argv[1], num_workers=1, shuffle=True)
            dataset.set_epoch_len(200_000)
            ticks = 0
            stop = False
            def count():
                global ticks
                while not stop:
                    ticks += 1
            thread = threading.Thread(target=count)
            thread.start()
            rows = sum(b.num_rows for b in dataset.iter_batches(20_000))
            stop = True
            thread.join()
            print(rows, ticks > 0, flush=True)
            """
        )
    )
    done = subprocess.run([sys.executable, str(script), path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["200000", "True"]


def test_fork_child_cannot_use_a_parents_batch_iterator(caches, runtime):
    dataset = brivane.open_dataset(caches, runtime=runtime)
    batches = dataset.iter_batches(4)
    next(batches)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            next(batches)
        except RuntimeError:
            code = 0
        except BaseException:
            code = 2
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert sum(b.num_rows for b in batches) == 37


# -- resume ------------------------------------------------------------------


def row_ids(batches):
    return [(c, s) for b in batches for c, s in zip(b.column("cache_id").to_pylist(), b.column("sample_id").to_pylist())]


def sample_ids(samples):
    return [(s.cache_id, s.sample_id) for s in samples]


@pytest.mark.parametrize("table", [False, True], ids=["full-table", "replaced-table"])
@pytest.mark.parametrize("mode", MODES)
def test_batched_resume_gives_the_exact_next_batches(caches, runtime, mode, table):
    batch_size = 4
    reference = open_in(caches, runtime, mode, table)
    epoch_len = len(reference)
    stream = [row for _ in range(3) for row in row_ids(reference.iter_batches(batch_size))]
    batches_per_epoch = -(-epoch_len // batch_size)
    # After the first batch, mid-epoch, the last batch of an epoch, across the boundary.
    for k in (0, 1, 3, batches_per_epoch - 1, batches_per_epoch, batches_per_epoch + 2):
        interrupted = open_in(caches, runtime, mode, table)
        taken, left = [], k
        while left:
            epoch = interrupted.iter_batches(batch_size)
            got = list(itertools.islice(epoch, left))
            taken += row_ids(got)
            left -= len(got)
        state = json.loads(json.dumps(interrupted.state_dict()))
        # n batches are n * batch_size samples: the per-sample state.
        per_sample = open_in(caches, runtime, mode, table)
        samples = 0
        while samples < len(taken):
            samples += len(sample_ids(itertools.islice(iter(per_sample), len(taken) - samples)))
        assert per_sample.state_dict() == state
        resumed = open_in(caches, runtime, mode, table)
        resumed.load_state_dict(state)
        rest = row_ids(resumed.iter_batches(batch_size)) + row_ids(resumed.iter_batches(batch_size))
        assert taken + rest == stream[: len(taken) + len(rest)], k
        # Mixed: a batched checkpoint resumed per sample gives the same stream.
        mixed = open_in(caches, runtime, mode, table)
        mixed.load_state_dict(state)
        epoch_rest = epoch_len - len(taken) % epoch_len
        assert sample_ids(mixed) == stream[len(taken) : len(taken) + epoch_rest]

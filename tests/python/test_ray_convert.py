"""brivane.ray on a local two-node Ray cluster: write_caches, retried and
failing tasks, re-runs, and the Ray Data sink."""

import os
import signal
import subprocess
import sys
import threading
import time
import uuid

from ray_support import ship_by_value, start_cluster, stop_cluster  # first: it sets Ray's environment

import pyarrow as pa  # noqa: E402
import pytest  # noqa: E402
import ray  # noqa: E402
import ray.data  # noqa: E402

import brivane  # noqa: E402
import brivane.ray  # noqa: E402

ship_by_value(__name__)

CONFIG = brivane.WriterConfig(show_progress=False, max_shard_bytes=4096)


@pytest.fixture(scope="module", autouse=True)
def cluster():
    cluster = start_cluster()
    yield cluster
    stop_cluster(cluster)


def payload(name, i):
    return f"{name}:{i}:".encode() * (1 + i % 7)


class Marked:
    """A source that records each iteration as a file in `marks` and yields
    `count` samples naming the node that wrote them. `die` makes the worker
    process exit half-way: "once" on the first attempt only, "always" on every
    attempt."""

    def __init__(self, name, count, marks, die=None):
        self.name = name
        self.count = count
        self.marks = marks
        self.die = die

    def __iter__(self):
        first = not os.path.exists(os.path.join(self.marks, self.name))
        with open(os.path.join(self.marks, f"{self.name}.{uuid.uuid4().hex}"), "w"):
            pass
        open(os.path.join(self.marks, self.name), "a").close()
        node = ray.get_runtime_context().get_node_id()
        for i in range(self.count):
            if i == self.count // 2 and (self.die == "always" or (self.die == "once" and first)):
                os._exit(1)
            yield payload(self.name, i), {"i": i, "node": node}


def iterations(marks, name):
    return sum(1 for entry in os.listdir(marks) if entry.startswith(f"{name}."))


def check_cache(path, name, count):
    dataset = brivane.open_dataset(path, validate=True, num_workers=1)
    assert [(s.data, s.metadata["i"]) for s in dataset] == [(payload(name, i), i) for i in range(count)]


@pytest.fixture
def marks(tmp_path):
    directory = tmp_path / "marks"
    directory.mkdir()
    return str(directory)


def test_hundreds_of_sources_are_written_across_both_nodes_in_input_order(tmp_path, marks):
    base = str(tmp_path / "caches")
    sources = [Marked(f"s{i:03d}", 1 + i % 5, marks) for i in range(300)]
    sources[17] = brivane.CacheSource("bad", lambda: iter([(b"x", {"i": 0}), (b"y", {"i": "text"})]))

    results = brivane.ray.write_caches(sources, base, config=CONFIG)

    assert [r.name for r in results] == [s.name for s in sources]
    bad = results.pop(17)
    assert bad.status == "error" and "expected int, got string" in bad.detail and not os.path.exists(os.path.join(base, "bad"))
    assert all(r.ok and r.path == os.path.join(base, r.name) for r in results)
    assert os.listdir(os.path.join(base, "tmp")) == []
    dataset = brivane.open_dataset(base, num_workers=1)
    assert dataset.paths == tuple(r.path for r in results)
    nodes = set()
    for sample in dataset:
        name = results[sample.cache_id].name
        assert sample.data == payload(name, sample.metadata["i"])
        nodes.add(sample.metadata["node"])
    assert len(dataset) == sum(s.count for s in sources if isinstance(s, Marked))
    assert len(nodes) == 2


def test_a_killed_task_is_retried_and_a_run_again_redoes_only_what_is_missing(tmp_path, marks):
    base = str(tmp_path / "caches")
    sources = [Marked(f"n{i}", 40, marks) for i in range(6)]
    sources[2] = Marked("retried", 40, marks, die="once")
    sources[4] = Marked("doomed", 40, marks, die="always")

    results = brivane.ray.write_caches(sources, base, config=CONFIG, ray_remote_args={"max_retries": 1})

    retried, doomed = results[2], results[4]
    assert retried.ok and iterations(marks, "retried") == 2
    check_cache(retried.path, "retried", 40)
    assert doomed.status == "error" and doomed.detail.startswith("Ray task failed")
    assert iterations(marks, "doomed") == 2 and not os.path.exists(os.path.join(base, "doomed"))
    for result in results[:2] + results[3:4] + results[5:]:  # the neighbours are intact
        check_cache(result.path, result.name, 40)
    assert sorted(os.listdir(base)) == ["n0", "n1", "n3", "n5", "retried", "tmp"]

    # Submitted again after the "crash", with the fault gone: only the missing
    # cache is written (its dead attempt's staging directory cleared first).
    sources[4] = Marked("doomed", 40, marks)
    again = brivane.ray.write_caches(sources, base, config=CONFIG)

    assert [r.path for r in again] == [os.path.join(base, s.name) for s in sources]
    assert [iterations(marks, s.name) for s in sources] == [1, 1, 2, 1, 3, 1]
    check_cache(again[4].path, "doomed", 40)
    assert os.listdir(os.path.join(base, "tmp")) == []


def test_a_source_that_kills_a_shared_task_fails_alone(tmp_path, marks, monkeypatch):
    # Few tasks per CPU, so that the 12 sources go out six to a task.
    monkeypatch.setattr(brivane.ray.convert, "_TASKS_PER_CPU", 1)
    base = str(tmp_path / "caches")
    sources = [Marked(f"g{i:02d}", 10, marks) for i in range(12)]
    sources[3] = Marked("doomed", 10, marks, die="always")

    results = brivane.ray.write_caches(sources, base, config=CONFIG, ray_remote_args={"max_retries": 1})

    doomed = results.pop(3)
    assert doomed.status == "error" and doomed.detail.startswith("Ray task failed")
    assert not os.path.exists(os.path.join(base, "doomed"))
    # Its task, retried, then the same source alone, retried: four attempts.
    assert iterations(marks, "doomed") == 4
    for result in results:  # its task-mates were written once and are whole
        assert result.ok and iterations(marks, result.name) == 1
        check_cache(result.path, result.name, 10)
    # Only the dead writer's staging is left, out of sight, for the next run to clear.
    assert sorted(os.listdir(os.path.join(base, "tmp"))) == [".doomed.lock", "doomed"]


def test_a_run_again_reuses_every_cache_without_reading_a_source(tmp_path, marks):
    base = str(tmp_path / "caches")
    sources = [Marked(f"r{i}", 3, marks) for i in range(20)]
    first = brivane.ray.write_caches(sources, base, config=CONFIG, max_concurrency=3)
    inodes = [os.stat(r.path).st_ino for r in first]

    again = brivane.ray.write_caches(sources, base, config=CONFIG)

    assert again == first and all(r.ok for r in again)
    assert [os.stat(r.path).st_ino for r in again] == inodes
    assert all(iterations(marks, s.name) == 1 for s in sources)
    refused = brivane.ray.write_caches(sources[:1], base, config=CONFIG, reuse_existing=False)
    assert refused[0].status == "error" and "cache path already exists" in refused[0].detail


def test_progress_is_drawn_on_the_driver_and_reports_are_written_per_cache(tmp_path, marks, capfd):
    sources = [Marked(f"p{i}", 4, marks) for i in range(3)]
    config = brivane.WriterConfig(show_progress=True, profiler=brivane.ProfilerConfig(tmp_path / "report.json"))

    results = brivane.ray.write_caches(sources, tmp_path / "caches", config=config)

    assert all(r.ok for r in results)
    err = capfd.readouterr().err
    assert "brivane caches" in err and "3.00/3.00" in err
    assert "brivane samples" in err and "12.0sample" in err
    for name in ("p0", "p1", "p2"):
        assert (tmp_path / f"report.{name}.json").stat().st_size > 0


class Stalls:
    """Yields a sample, writes its process id to `started`, then blocks."""

    def __init__(self, name, started):
        self.name = name
        self.started = started

    def __iter__(self):
        yield b"first", {}
        with open(self.started + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(self.started + ".part", self.started)
        time.sleep(300)
        yield b"never", {}


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt even when the tests were started in the
    background by a shell, which leaves it ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupted_run_stops_its_tasks_and_publishes_nothing(tmp_path, wait_until, sigint_raises):
    base = tmp_path / "caches"
    started = tmp_path / "started"
    interrupter = threading.Thread(
        target=lambda: wait_until(started.exists, 120) and os.kill(os.getpid(), signal.SIGINT), daemon=True
    )
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        brivane.ray.write_caches([Stalls("slow", str(started))], base, config=CONFIG)
    assert wait_until(lambda: gone(int(started.read_text())), 120)
    assert sorted(os.listdir(base)) == ["tmp"]

    [again] = brivane.ray.write_caches([brivane.CacheSource("slow", [(b"x", {})])], base, config=CONFIG)
    assert again.ok and os.listdir(base / "tmp") == []


def test_bad_calls_fail_before_any_task_runs(tmp_path):
    base = tmp_path / "caches"
    twins = [brivane.CacheSource("a", [(b"x", {})]), brivane.CacheSource("a/", [(b"y", {})])]
    with pytest.raises(ValueError, match="duplicate generated cache path"):
        brivane.ray.write_caches(twins, base, config=CONFIG)
    with pytest.raises(TypeError, match="put a single source in a list"):
        brivane.ray.write_caches(twins[0], base, config=CONFIG)
    one_shot = brivane.CacheSource("gen", ((b"x", {}) for _ in range(2)))
    with pytest.raises(TypeError, match="cache source 'gen' cannot be sent to a Ray task"):
        brivane.ray.write_caches([one_shot], base, config=CONFIG)
    assert brivane.ray.write_caches([], base, config=CONFIG) == []
    assert not base.exists()


def rows(count):
    return [
        {"data": os.urandom(i % 97), "key": i, "score": i / 8, "label": f"l{i % 3}", "even": i % 2 == 0}
        for i in range(count)
    ]


def read_back(paths):
    return {
        s.metadata["key"]: (s.data, s.metadata) for s in brivane.open_dataset(paths, num_workers=1)
    }


def check_round_trip(items, got):
    assert len(got) == len(items)
    for item in items:
        data, metadata = got[item["key"]]
        assert data == item["data"]
        assert metadata == {k: v for k, v in item.items() if k != "data"}


def test_the_datasink_round_trips_every_payload_and_reuses_its_caches(tmp_path):
    base = str(tmp_path / "caches")
    items = rows(600)
    sink = brivane.ray.CacheDatasink(base)

    ray.data.from_items(items, override_num_blocks=6).write_datasink(sink)

    assert sink.paths == [os.path.join(base, f"part-{i:06d}") for i in range(len(sink.paths))]
    assert 1 <= len(sink.paths) <= 6
    check_round_trip(items, read_back(sink.paths))
    check_round_trip(items, read_back(base))

    inodes = [os.stat(p).st_ino for p in sink.paths]
    again = brivane.ray.CacheDatasink(base)
    ray.data.from_items(items, override_num_blocks=6).write_datasink(again)
    assert again.paths == sink.paths and [os.stat(p).st_ino for p in again.paths] == inodes

    # Split differently, the same task names would stand for other rows.
    with pytest.raises(Exception, match="split differently"):
        ray.data.from_items(items, override_num_blocks=1).write_datasink(brivane.ray.CacheDatasink(base))
    check_round_trip(items, read_back(base))


class DiesOnce(brivane.ray.CacheDatasink):
    """Kills the worker process in the middle of its first write task."""

    def __init__(self, base, marker):
        super().__init__(base, min_rows_per_cache=1000)
        self.marker = marker

    def write(self, blocks, ctx):
        if not os.path.exists(self.marker):
            open(self.marker, "w").close()
            blocks = list(blocks)  # the task has started on its rows
            os._exit(1)
        return super().write(blocks, ctx)


def test_a_killed_write_task_is_retried_into_the_same_cache(tmp_path):
    base = str(tmp_path / "caches")
    items = rows(300)
    sink = DiesOnce(base, str(tmp_path / "died"))

    ray.data.from_items(items, override_num_blocks=3).write_datasink(sink)

    assert os.path.exists(tmp_path / "died")
    assert sink.paths == [os.path.join(base, "part-000000")]
    check_round_trip(items, read_back(base))


@pytest.mark.parametrize(
    "column, values, message",
    [
        ("data", ["text"] * 4, "column 'data' must be binary"),
        ("tags", [[1]] * 4, "metadata column 'tags' must be bool, integer, floating point or string"),
        ("score", [1.0, None, 2.0, 3.0], "column 'score' has null values"),
    ],
)
def test_rows_the_sink_cannot_write_are_refused_by_column(tmp_path, column, values, message):
    table = pa.table({"data": [b"a", b"b", b"c", b"d"]}).append_column("key", pa.array(range(4)))
    table = table.set_column(0, "data", pa.array(values)) if column == "data" else table.append_column(column, pa.array(values))
    with pytest.raises(Exception, match=message):
        ray.data.from_arrow(table).write_datasink(brivane.ray.CacheDatasink(str(tmp_path / "caches")))
    assert not os.path.exists(tmp_path / "caches" / "part-000000")


def test_importing_brivane_does_not_import_ray():
    code = "import sys, brivane; print('ray' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"

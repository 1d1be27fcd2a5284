"""write_cache against careless and concurrent use: two writers of one
destination, a user's own files where a staging directory would go,
metadata keys that collide with the sample table's own columns, NUL bytes in
names and paths, and allocations that fail."""

import hashlib
import json
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.ipc
import pytest

import _brivane
from writer_support import Source, make_config, read_cache, samples

HERE = os.path.dirname(os.path.abspath(__file__))
COUNT = 40
SIZE = 50_000


@pytest.fixture(scope="module")
def runtime():
    return _brivane.DatasetRuntime(2)


@pytest.fixture
def base(tmp_path):
    return tmp_path / "caches"


def write(runtime, sources, base, config=None, reuse=False):
    return _brivane.write_cache(runtime, sources, str(base), config or make_config(max_shard_bytes=200_000), reuse)


def tagged(tag, pause=None):
    """COUNT samples of SIZE bytes marked with `tag`; after the third one,
    `pause()` runs (it holds the writer inside its write)."""
    def items():
        for i in range(COUNT):
            if i == 3 and pause is not None:
                pause()
            yield bytes([tag]) * SIZE, {"i": i, "writer": tag}
    return items


def assert_written_by(path, tag):
    _, got = read_cache(path)
    assert len(got) == COUNT
    assert {meta["writer"] for _, meta in got} == {tag}
    assert all(data == bytes([tag]) * SIZE for data, _ in got)


# ---- two writers of one destination ----

def held_text(base, name="d"):
    return f"another writer holds the cache destination {base}/{name}"


@pytest.mark.parametrize("second_in_list", [False, True])
def test_second_thread_writing_a_destination_fails_and_touches_nothing(runtime, base, second_in_list):
    started, release = threading.Event(), threading.Event()
    first = {}

    def pause():
        started.set()
        assert release.wait(60)

    def run_first():
        first["results"] = write(runtime, Source("d", tagged(1, pause)), base)

    thread = threading.Thread(target=run_first)
    thread.start()
    try:
        assert started.wait(60)
        staged_before = sorted(os.listdir(base / "tmp" / "d" / "shards"))
        second = Source("d/" if second_in_list else "d", tagged(2))
        results = write(runtime, [second] if second_in_list else second, base)
        assert sorted(os.listdir(base / "tmp" / "d" / "shards")) == staged_before
    finally:
        release.set()
        thread.join(120)
    assert results == [("error", second.name, held_text(base, second.name))]
    assert first["results"] == [("success", "d", str(base / "d"))]
    assert_written_by(base / "d", 1)
    assert os.listdir(base / "tmp") == []


def child_write(base, tag, marker, release):
    """Runs in a child: writes "d", pausing after the third sample until
    `release` exists (forever when it is None); prints the results."""
    def pause():
        open(marker, "w").close()
        deadline = time.monotonic() + 60
        while release is None or not os.path.exists(release):
            assert time.monotonic() < deadline or release is None
            time.sleep(0.01)

    runtime = _brivane.DatasetRuntime(2)
    print(json.dumps(write(runtime, Source("d", tagged(tag, pause)), base)))


def start_child(base, tag, marker, release):
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_write_cache_hardening as t; "
            f"t.child_write({str(base)!r}, {tag}, {str(marker)!r}, {None if release is None else str(release)!r})")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, cwd="/", stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(marker):
        assert proc.poll() is None, proc.communicate()[1]
        assert time.monotonic() < deadline, "the child never started writing"
        time.sleep(0.01)
    return proc


def test_second_process_writing_a_destination_fails_and_touches_nothing(runtime, tmp_path, base):
    release = tmp_path / "release"
    proc = start_child(base, 1, tmp_path / "started", release)
    try:
        results = write(runtime, Source("d", tagged(2)), base)
    finally:
        release.touch()
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert results == [("error", "d", held_text(base))]
    assert [tuple(r) for r in json.loads(out)] == [("success", "d", str(base / "d"))]
    assert_written_by(base / "d", 1)
    assert os.listdir(base / "tmp") == []


def test_a_killed_writer_blocks_nobody(runtime, tmp_path, base):
    proc = start_child(base, 1, tmp_path / "started", None)
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=60)
    assert sorted(os.listdir(base / "tmp")) == [".d.lock", "d"]
    assert write(runtime, Source("d", tagged(2)), base) == [("success", "d", str(base / "d"))]
    assert_written_by(base / "d", 2)
    assert os.listdir(base / "tmp") == []


# ---- the user's own files at the staging path ----

@pytest.mark.parametrize("single", [True, False])
def test_a_users_directory_at_the_staging_path_is_kept(runtime, tmp_path, single):
    base = tmp_path / "p"
    notes = base / "tmp" / "notes"
    notes.mkdir(parents=True)
    (notes / "todo.txt").write_text("x")
    source = Source("notes", samples(2))
    assert write(runtime, source if single else [source], base) == [
        ("error", "notes", f"not a staging directory, left untouched: {notes} (it holds todo.txt)")]
    assert os.listdir(notes) == ["todo.txt"] and (notes / "todo.txt").read_text() == "x"
    assert not (base / "notes").exists()


def test_a_symlinked_staging_parent_is_never_walked(runtime, tmp_path, base):
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "notes" / "shards").mkdir(parents=True)
    (elsewhere / "notes" / "shards" / "000000.bin").write_bytes(b"mine")
    base.mkdir()
    (base / "tmp").symlink_to(elsewhere)
    assert write(runtime, [Source("notes", samples(2))], base) == [
        ("error", "notes", f"staging parent is a symbolic link, not a directory: {base / 'tmp'}")]
    assert (elsewhere / "notes" / "shards" / "000000.bin").read_bytes() == b"mine"
    assert os.listdir(elsewhere) == ["notes"]


# ---- metadata keys of the sample table's own columns ----

@pytest.mark.parametrize("key", ["cache_id", "sample_id", "weight"])
def test_reserved_metadata_keys_are_refused(runtime, base, key):
    [result] = write(runtime, [Source("a", [(b"x", {"i": 1, key: 1.0})])], base)
    assert result == ("error", "a", f"metadata key '{key}' is reserved for the sample table's own column")
    assert not (base / "a").exists()


def rename_field(cache, old, new):
    """Renames a metadata field in every file of a written cache (names of
    equal length), with the digests brought up to date: a cache as a writer
    that did not refuse reserved keys would have left it."""
    assert len(old) == len(new)
    files = [cache / "metadata.arrow"] + sorted((cache / "shards").iterdir())
    for path in files:
        data = path.read_bytes()
        assert old.encode() in data
        path.write_bytes(data.replace(old.encode(), new.encode()))
    manifest = json.loads((cache / "manifest.json").read_text())
    for field in manifest["metadata_schema"]:
        if field["name"] == old:
            field["name"] = new
    digest = lambda p: hashlib.sha256(p.read_bytes()).hexdigest()  # noqa: E731
    manifest["metadata_sha256"] = digest(cache / "metadata.arrow")
    for shard in manifest["shards"]:
        shard["sha256"] = digest(cache / "shards" / shard["name"])
    (cache / "manifest.json").write_text(json.dumps(manifest, indent=2))


def ipc_of(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


# The metadata values would fail every check if they were taken for the
# sampling weight (-1.0) or an identity (7).
@pytest.mark.parametrize("stand_in, key, value", [
    ("weighs", "weight", -1.0),
    ("cache_ic", "cache_id", 7),
    ("sample_ic", "sample_id", 7),
])
def test_a_cache_holding_a_reserved_field_never_lends_it_to_the_table(runtime, base, stand_in, key, value):
    items = [(b"x" * 16, {"i": i, stand_in: value}) for i in range(3)]
    assert write(runtime, [Source("old", items)], base)[0][0] == "success"
    rename_field(base / "old", stand_in, key)
    ds = _brivane.CachedDataset(runtime, [str(base / "old")], 1, 4, True, True)
    exported = pa.ipc.open_file(pa.py_buffer(ds.metadata_ipc())).read_all()
    assert exported.schema.names.count(key) == 2

    ds.update_metadata_ipc(ds.metadata_ipc())  # accepted unchanged: the own columns are read
    # All the weight on sample 2, in the table's own weight column (the last).
    weights = pa.array([1e-9, 1e-9, 1.0], pa.float64())
    ds.update_metadata_ipc(ipc_of(exported.set_column(exported.num_columns - 1, "weight", weights)))
    ds.set_epoch_len(50)
    assert sum(sample_id == 2 for _, _, _, sample_id in ds) > 40

    one_only = exported.remove_column(exported.schema.names.index(key) + (1 if key == "weight" else 0))
    with pytest.raises(ValueError) as info:
        ds.update_metadata_ipc(ipc_of(one_only))
    assert info.value.args == (f"samples metadata needs two '{key}' columns, the table's own and the metadata "
                               "field's, in the order metadata_ipc() exports them",)


# ---- NUL bytes ----

def test_nul_in_a_name_is_no_plain_segment(runtime, base):
    results = write(runtime, [Source("a", samples(3)), Source("a\0b", samples(2))], base)
    assert results == [("success", "a", str(base / "a")),
                       ("error", "source[1]", "CacheSource.name must be a plain path segment")]
    assert read_cache(base / "a")[1] == samples(3)
    assert write(runtime, Source("a\0evil", samples(1)), base, reuse=True) == [
        ("error", "source[0]", "CacheSource.name must be a plain path segment")]
    # Skipped by the duplicate check, as every unusable name is.
    assert _brivane.validate_source_paths([Source("zz", []), Source("zz\0evil", [])], str(base)) is None


@pytest.mark.parametrize("call", [
    lambda runtime, base: _brivane.write_cache(runtime, [], base, make_config(), False),
    lambda runtime, base: _brivane.validate_source_paths([], base),
])
def test_nul_in_the_base_directory_is_refused(runtime, tmp_path, call):
    with pytest.raises(ValueError) as info:
        call(runtime, str(tmp_path) + "\0x")
    assert info.value.args == ("base_cache_dir must not contain a NUL character",)
    assert info.value.__notes__ == ["while processing 'base_cache_dir'"]
    assert os.listdir(tmp_path) == []


def test_nul_in_a_cache_path_is_refused_when_opening(runtime, base):
    write(runtime, Source("c", samples(2)), base)
    for validate in (False, True):
        with pytest.raises(ValueError) as info:
            _brivane.CachedDataset(runtime, [str(base / "c") + "\0evil"], 0, 4, False, validate)
        assert info.value.args == (f"cache path must not contain a NUL character: {base / 'c'}\\0evil",)


# ---- allocations that fail ----

def child_out_of_memory(base, algo, size, headroom, kind="bytearray"):
    """Runs in a child under RLIMIT_AS set `headroom` bytes above what the
    process maps once everything is loaded; prints what each write did."""
    runtime = _brivane.DatasetRuntime(1)
    data = (bytes if kind == "bytes" else bytearray)(b"\1" * size)
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.RLIM_INFINITY))
    config = make_config(algo=algo)
    outcomes = []
    for sources in (Source("s", [(data, {})]), [Source("l", [(data, {})])], Source("n", [(10**12, {})])):
        try:
            outcomes.append(["returned", write(runtime, sources, base, config)])
        except MemoryError as e:
            outcomes.append(["MemoryError", list(e.args)])
        except BaseException as e:  # noqa: BLE001 - what the write raised instead is the finding
            outcomes.append([type(e).__name__, list(e.args)])
    outcomes.append(["after", write(runtime, Source("ok", samples(2)), base, config)])
    print(json.dumps(outcomes))


@pytest.mark.parametrize("algo, size, headroom, what", [
    ("none", 192 << 20, 96 << 20, f"allocating {192 << 20} bytes for a sample's data"),
    # Which of the two large allocations meets the limit first depends on how
    # much address space the runtime's threads have mapped by then (a malloc
    # arena of a thread that met contention is 64 MiB): either must be named.
    ("lz4", 128 << 20, 192 << 20, "allocating [0-9]+ bytes for (a shard record|a sample's data)"),
])
def test_a_failed_allocation_is_a_memory_error_naming_it(tmp_path, algo, size, headroom, what):
    # A bytearray's bytes are copied (it may change once yielded).
    single, listed, huge_count, after = run_out_of_memory_child(tmp_path, algo, size, headroom, "bytearray")
    for outcome in (single, listed):
        assert outcome[0] == "MemoryError", outcome
        assert re.fullmatch(f"out of memory {what}", outcome[1][0]), outcome
    assert huge_count == ["MemoryError", ["out of memory allocating a sample's data as bytes"]]
    base = tmp_path / "caches"
    assert after == ["after", [["success", "ok", str(base / "ok")]]]
    assert os.listdir(base / "tmp") == []


def run_out_of_memory_child(tmp_path, algo, size, headroom, kind):
    base = tmp_path / "caches"
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_write_cache_hardening as t; "
            f"t.child_out_of_memory({str(base)!r}, {algo!r}, {size}, {headroom}, {kind!r})")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd="/", capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_a_large_bytes_payload_is_written_without_a_copy(tmp_path):
    # Where copying the sample's data runs out of memory above, a bytes
    # object is written from where it is: both writes succeed.
    base = tmp_path / "caches"
    single, listed, huge_count, after = run_out_of_memory_child(tmp_path, "none", 192 << 20, 96 << 20, "bytes")
    assert single == ["returned", [["success", "s", str(base / "s")]]]
    assert listed == ["returned", [["success", "l", str(base / "l")]]]
    assert huge_count == ["MemoryError", ["out of memory allocating a sample's data as bytes"]]
    assert after == ["after", [["success", "ok", str(base / "ok")]]]
    assert os.listdir(base / "tmp") == []

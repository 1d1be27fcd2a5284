"""The files of a cache as the reader meets them: special files in place of
cache files, a metadata table that claims more rows than it holds, the
descriptors and threads that reading leaves behind.

A hang or a runaway allocation would take the test run with it, so those
cases run in a child process with a timeout, under an address-space limit a
little above what the child already uses."""

import gc
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys

import pyarrow as pa
import pyarrow.ipc
import pytest

import _brivane
from _brivane import CachedDataset

from dataset_support import edit_manifest, index_row, sample_data, write_caches
from writer_support import Source, make_config

HERE = os.path.dirname(os.path.abspath(__file__))
HEADROOM = 768 << 20  # address space the child may add to what it holds after import
NAME = "c"


# ---- Running a case in a child ---------------------------------------------

def child_main(case_json):
    """Runs in the child: one operation on a cache, its outcome printed as JSON."""
    case = json.loads(case_json)
    runtime = _brivane.DatasetRuntime(2)
    with open("/proc/self/status") as f:
        vm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    limit = vm_kb * 1024 + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        if case["op"] == "reuse":
            results = _brivane.write_cache(runtime, [Source(NAME, [(b"x", {})])], case["base"],
                                           make_config(validate_cache=True), True)
            print(json.dumps({"results": results}))
            return
        if case["op"] == "info":
            import brivane
            brivane.read_cache_info(case["path"])
            print(json.dumps({"ok": True}))
            return
        ds = CachedDataset(runtime, (case["path"],), 0, 4, False, case["validate"])
        if case["op"] == "iterate":
            for _ in iter(ds):
                pass
        elif case["op"] == "metadata_ipc":
            ds.metadata_ipc()
        print(json.dumps({"ok": True}))
    except Exception as e:  # the outcome is the test's to judge
        print(json.dumps({"error": type(e).__name__, "message": str(e)}))


def run_child(**case):
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_cache_files as t; "
            f"t.child_main({json.dumps(case)!r})")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    try:
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case['op']} hung")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- Caches -------------------------------------------------------------------

def write_one(base, count=6, meta=None, **config):
    runtime = _brivane.DatasetRuntime(2)
    [path] = write_caches(runtime, base, {NAME: count}, meta=meta, **config)
    return path


def shard_path(path):
    return os.path.join(path, "shards", "000000.bin")


def make_fifo(path):
    os.remove(path)
    os.mkfifo(path)


def link_to(path, target):
    os.remove(path)
    os.symlink(target, path)


def fifo_shard_of_empty_records(path):
    """A FIFO shard that no index row needs a byte of: every row has length 0
    and the manifest says the shard is empty, as a FIFO's size is."""
    rows = [index_row(path, i) for i in range(6)]
    with open(os.path.join(path, "index.bin"), "wb") as f:
        for shard_id, _, _ in rows:
            f.write(shard_id.to_bytes(8, "little") + bytes(16))
    edit_manifest(path, lambda m: m["shards"][0].update(byte_len=0))
    make_fifo(shard_path(path))


def spoil(path, name, how):
    target = os.path.join(path, name)
    if how == "fifo":
        make_fifo(target)
    elif how == "/dev/zero":
        link_to(target, "/dev/zero")
    else:
        fifo_shard_of_empty_records(path)


SHARD = os.path.join("shards", "000000.bin")
# (file, what takes its place, operation, validate)
SPECIAL_FILES = [
    ("manifest.json", "fifo", "open", False),
    ("manifest.json", "/dev/zero", "open", False),
    ("manifest.json", "fifo", "info", False),
    ("manifest.json", "/dev/zero", "info", False),
    ("index.bin", "fifo", "open", False),
    ("index.bin", "/dev/zero", "open", False),
    (SHARD, "fifo of empty records", "iterate", False),
    (SHARD, "/dev/zero", "open", True),
    ("metadata.arrow", "fifo", "metadata_ipc", False),
    ("metadata.arrow", "/dev/zero", "open", True),
]


@pytest.mark.parametrize("name,how,op,validate", SPECIAL_FILES,
                         ids=[f"{name} as {how}, {op}" for name, how, op, _ in SPECIAL_FILES])
def test_special_file_in_a_cache_is_refused_by_name(tmp_path, name, how, op, validate):
    path = write_one(tmp_path)
    spoil(path, name, how)
    outcome = run_child(op=op, path=path, validate=validate)
    assert outcome == {"error": "ValueError", "message": "not a regular file: " + os.path.join(path, name)}


def test_reuse_existing_with_validation_refuses_a_fifo_manifest(tmp_path):
    path = write_one(tmp_path)
    make_fifo(os.path.join(path, "manifest.json"))
    outcome = run_child(op="reuse", base=str(tmp_path))
    assert outcome == {"results": [["error", NAME, "not a regular file: " + os.path.join(path, "manifest.json")]]}


def test_symlinked_cache_directory_and_files_keep_working(tmp_path):
    path = write_one(tmp_path / "real")
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(path, elsewhere)
    # Every file a link to a regular copy, and the directory itself a link.
    for name in ["manifest.json", "index.bin", "metadata.arrow", os.path.join("shards", "000000.bin")]:
        link_to(os.path.join(path, name), str(elsewhere / name))
    linked = str(tmp_path / "linked")
    os.symlink(path, linked)
    runtime = _brivane.DatasetRuntime(2)
    ds = CachedDataset(runtime, (linked,), 0, 4, False, True)
    got = sorted((sample_id, data) for data, _, _, sample_id in iter(ds))
    assert got == [(i, sample_data(NAME, i)) for i in range(6)]
    assert pa.ipc.open_file(ds.metadata_ipc()).read_all().num_rows == 6


# ---- A metadata table that claims more rows than it holds --------------------

def claim_rows(path, rows):
    """Replaces metadata.arrow by a zero-column file (250 bytes) that claims
    `rows` rows, with its digest in the manifest, so only the row count is
    wrong."""
    table = pa.table({"x": pa.nulls(rows)}).drop_columns(["x"])
    metadata = os.path.join(path, "metadata.arrow")
    with pa.OSFile(metadata, "wb") as f, pa.ipc.new_file(f, table.schema) as writer:
        writer.write_batch(table.to_batches()[0])
    with open(metadata, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    edit_manifest(path, lambda m: m.update(metadata_sha256=digest))


@pytest.mark.parametrize("op,validate,message", [
    ("open", True, "metadata row count does not match manifest"),
    ("metadata_ipc", False, "metadata row count for cache 0 expected 6, got 67108864"),
], ids=["validating open", "metadata_ipc"])
def test_metadata_claiming_more_rows_fails_before_materialising_them(tmp_path, op, validate, message):
    path = write_one(tmp_path, meta=lambda name, i: {})
    claim_rows(path, 1 << 26)
    assert run_child(op=op, path=path, validate=validate) == {"error": "ValueError", "message": message}


# ---- Descriptors and threads --------------------------------------------------

def open_files_under(directory):
    """Descriptors of this process open on files below `directory`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(directory + os.sep):
            found.append(target)
    return found


def test_dropping_the_last_dataset_closes_its_shard_files(tmp_path, wait_until):
    runtime = _brivane.DatasetRuntime(4)
    [path] = write_caches(runtime, tmp_path, {NAME: 64}, max_shard_bytes=200)
    shards = os.path.join(path, "shards")
    assert len(os.listdir(shards)) > 8
    first = CachedDataset(runtime, (path,), 0, 8, True, False)
    second = CachedDataset(runtime, (path,), 1, 8, True, False)
    assert len(list(iter(first))) == len(list(iter(second))) == 64
    assert open_files_under(shards)

    # Another dataset of the cache still reads after one is dropped.
    del first
    gc.collect()
    assert len(list(iter(second))) == 64

    iterator = iter(second)
    next(iterator)
    del second
    gc.collect()
    # The iterator still holds the cache: nothing may be closed under it.
    assert len(list(iterator)) == 63
    del iterator
    gc.collect()
    assert wait_until(lambda: not open_files_under(shards)), open_files_under(shards)

    # A deleted cache gives its space back while the runtime lives on.
    shutil.rmtree(path)
    assert not [t for t in open_files_under(str(tmp_path)) if t.endswith(" (deleted)")]


def test_reading_starts_no_thread_but_the_runtime_workers():
    code = f"""
import sys, os, json, tempfile
sys.path.insert(0, {HERE!r})
import _brivane, brivane, pyarrow
from dataset_support import write_caches
from _brivane import CachedDataset

def threads():
    names = {{}}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{tid}}/comm") as f:
                names[tid] = f.read().strip()
        except FileNotFoundError:
            pass
    return names

base = tempfile.mkdtemp()
[path] = write_caches(_brivane.DatasetRuntime(1), base, {{"c": 20}}, meta=lambda n, i: {{"i": i, "s": str(i)}})
before = threads()
runtime = _brivane.DatasetRuntime(2)
ds = CachedDataset(runtime, (path,), 0, 4, True, True)
list(iter(ds))
brivane.dataset.ipc_to_table(ds.metadata_ipc())
ds.update_metadata_ipc(ds.metadata_ipc())
list(iter(ds))
after = threads()
# The allocator of the pyarrow wheel's libarrow may add background threads of
# its own for new arenas on a machine with many CPUs; they carry their own
# name and are no thread pool.
print(json.dumps(sorted(name for tid, name in after.items() if tid not in before and name != "jemalloc_bg_thd")))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["brivane-w0", "brivane-w1"]


# ---- Memory that runs out during a read ---------------------------------------

BIG = 40 << 20


def child_read_short_of_memory(path):
    """Runs in the child: reads the cache's one record with too little
    address space left for it."""
    runtime = _brivane.DatasetRuntime(1)
    ds = CachedDataset(runtime, (path,), 0, 1, False, False)
    with open("/proc/self/status") as f:
        vm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    limit = vm_kb * 1024 + (16 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        next(iter(ds))
        print(json.dumps({"ok": True}))
    except Exception as e:
        print(json.dumps({"error": type(e).__name__, "message": str(e)}))


def test_running_out_of_memory_during_a_read_is_a_memory_error(tmp_path):
    runtime = _brivane.DatasetRuntime(1)
    results = _brivane.write_cache(runtime, [Source(NAME, [(bytes(BIG), {})])], str(tmp_path),
                                   make_config(max_shard_bytes=1 << 30), False)
    path = os.path.join(str(tmp_path), NAME)
    assert results == [("success", NAME, path)]
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_cache_files as t; "
            f"t.child_read_short_of_memory({path!r})")
    # One malloc arena: a worker's own arena could otherwise serve the record
    # from address space it reserved before the limit.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["error"] == "MemoryError", outcome
    assert outcome["message"].startswith("out of memory allocating "), outcome
    assert outcome["message"].endswith(f" bytes for the record of sample 0 of {path}"), outcome

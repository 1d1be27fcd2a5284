"""Caches on object storage, against a local S3 server (moto): publishing,
reading through the verified local shard cache, faults and sharing."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import brivane
from brivane.cli import main
from remote_support import make_bucket, start_fault_proxy, start_moto

HERE = os.path.dirname(os.path.abspath(__file__))
SHARD = 8 << 10  # small shards: every cache has a dozen or more


@pytest.fixture(scope="module")
def s3():
    server = start_moto()
    yield server
    server.stop()


@pytest.fixture
def bucket(s3):
    return make_bucket(s3)


def payload(source, i):
    return f"{source}:{i}:".encode() * (20 + i % 50)


def source(name, count):
    return brivane.CacheSource(name, [(payload(name, i), {"i": i, "src": name}) for i in range(count)])


def config(algo="none"):
    return brivane.WriterConfig(max_shard_bytes=SHARD, shard_compression=brivane.ShardCompression(algo))


def publish(bucket, names=("a",), count=300, algo="none"):
    results = brivane.write_cache([source(n, count) for n in names], f"{bucket.uri}/caches", config(algo),
                                  storage_options=bucket.options)
    return [r.detail for r in results]


def check_samples(samples, expected):
    """Every sample once per expected (source, count), each payload intact."""
    seen = {}
    for s in samples:
        name = s.metadata["src"]
        assert s.data == payload(name, s.metadata["i"]), (name, s.sample_id)
        assert s.metadata["i"] == s.sample_id
        seen.setdefault(name, set()).add(s.sample_id)
    assert {name: len(ids) for name, ids in seen.items()} == expected


def shard_files(cache_dir):
    return sorted(p for root, _, files in os.walk(cache_dir) for p in files if os.sep + "shards" in root + os.sep)


# --- publishing and reading ------------------------------------------------


def test_round_trip_through_object_storage(bucket, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    details = publish(bucket, names=("a", "b"), algo="lz4")
    assert details == [f"{bucket.uri}/caches/a", f"{bucket.uri}/caches/b"]
    assert os.listdir(tmp_path) == []  # nothing written locally, e.g. no ./s3:/ directory

    cache_dir = tmp_path / "shards"
    for paths in (f"{bucket.uri}/caches", details):  # a base directory, or a list of caches
        dataset = brivane.open_dataset(paths, cache_dir=cache_dir, storage_options=bucket.options, num_workers=2)
        assert dataset.paths == tuple(details)
        check_samples(dataset, {"a": 300, "b": 300})
    shards = sum(len(brivane.read_cache_info(d, storage_options=bucket.options).shards) for d in details)
    assert dataset.remote_stats()["fetched"] == 0  # the second open found every shard verified
    assert dataset.remote_stats()["reused"] == shards

    shuffled = brivane.open_dataset(details[0], cache_dir=cache_dir, storage_options=bucket.options, shuffle=True,
                                    replacement=False, seed=3)
    check_samples(shuffled, {"a": 300})


def test_batches_and_take_fetch_their_shards(bucket, tmp_path):
    [uri] = publish(bucket, count=250)
    dataset = brivane.open_dataset(uri, cache_dir=tmp_path, storage_options=bucket.options, num_workers=2)
    ids, payloads = [], []
    for batch in dataset.iter_batches(64):
        ids += batch.column("sample_id").to_pylist()
        payloads += batch.column("data").to_pylist()
    assert ids == list(range(250))
    assert payloads == [payload("a", i) for i in range(250)]
    fresh = brivane.open_dataset(uri, cache_dir=tmp_path / "fresh", storage_options=bucket.options)
    assert fresh.take([249, 0]).column("data").to_pylist() == [payload("a", 249), payload("a", 0)]
    # A single row is read on the calling thread, its shard fetched first.
    single = brivane.open_dataset(uri, cache_dir=tmp_path / "single", storage_options=bucket.options)
    assert single[137].data == payload("a", 137)


def test_torch_adapter_reads_a_remote_cache(bucket, tmp_path):
    torch_module = pytest.importorskip("brivane.torch")
    [uri] = publish(bucket, count=120)
    dataset = torch_module.CacheIterableDataset(uri, cache_dir=tmp_path, storage_options=bucket.options)
    check_samples(list(dataset), {"a": 120})


def test_publishing_refuses_an_existing_cache_or_keeps_it(bucket):
    publish(bucket)
    with pytest.raises(brivane.WriteError, match="destination already holds a cache: s3://.*/caches/a"):
        publish(bucket)
    results = brivane.write_cache([source("a", 5)], f"{bucket.uri}/caches", config(), reuse_existing=True,
                                  storage_options=bucket.options)
    assert results[0].ok
    assert brivane.read_cache_info(results[0].detail, storage_options=bucket.options).sample_count == 300


def test_failed_upload_removes_what_it_uploaded(s3, bucket):
    proxy = start_fault_proxy(s3, 1, mode="deny", pattern=r"^PUT .*manifest\.json")
    try:
        [result] = brivane.write_cache([source("a", 200)], f"{bucket.uri}/caches", config(),
                                       storage_options=bucket.through(proxy).options, raise_on_error=False)
    finally:
        proxy.stop()
    assert not result.ok and "manifest.json" in result.detail
    fs = bucket.filesystem()
    import pyarrow.fs as pafs

    left = fs.get_file_info(pafs.FileSelector(bucket.name, recursive=True, allow_not_found=True))
    assert [f.path for f in left if f.type == pafs.FileType.File] == []


def test_cli_upload_inspect_verify_head(bucket, tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    [local] = [r.detail for r in brivane.write_cache([source("a", 50)], tmp_path / "local", config())]
    uri = f"{bucket.uri}/published/a"
    options = [arg for key, value in bucket.options.items() for arg in ("--option", f"{key}={value}")]

    def run(*argv):
        code = main([str(a) for a in argv] + options)
        out, err = capsys.readouterr()
        return code, out, err

    code, out, err = run("upload", local, uri)
    assert code == 0, err
    assert f"uploaded {local} to {uri}" in out
    code, out, err = run("upload", local, uri)
    assert code == 1 and "destination already holds a cache" in err
    code, out, _ = run("inspect", uri)
    assert code == 0 and f"cache          {uri}" in out and "samples        50" in out and "missing" not in out
    code, out, _ = run("verify", uri)
    assert code == 0 and out.startswith(f"ok   {uri}: 50 samples")
    code, out, _ = run("head", uri, "-n", "3")
    assert code == 0 and len(out.splitlines()) == 4
    assert os.path.isdir(tmp_path / "xdg" / "brivane" / "remote")


# --- verification and faults -----------------------------------------------


def test_tampered_remote_shard_is_refused_by_name(bucket, tmp_path):
    [uri] = publish(bucket)
    info = brivane.read_cache_info(uri, storage_options=bucket.options)
    name = info.shards[3].name
    fs = bucket.filesystem()
    path = f"{bucket.name}/caches/a/shards/{name}"
    with fs.open_input_stream(path) as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 1
    with fs.open_output_stream(path) as f:
        f.write(bytes(data))
    dataset = brivane.open_dataset(uri, cache_dir=tmp_path, storage_options=bucket.options)
    with pytest.raises(ValueError, match=f"checksum mismatch for {uri}/shards/{name}$"):
        list(dataset)
    assert name not in shard_files(tmp_path)


def test_flaky_server_still_gives_a_complete_epoch(s3, bucket, tmp_path):
    [uri] = publish(bucket)
    proxy = start_fault_proxy(s3, 3)  # every third shard request: 503 SlowDown or a body cut off
    try:
        dataset = brivane.open_dataset(uri, cache_dir=tmp_path, storage_options=bucket.through(proxy).options)
        check_samples(dataset, {"a": 300})
    finally:
        proxy.stop()


def test_cache_limit_smaller_than_the_data(bucket, tmp_path):
    [uri] = publish(bucket, count=600)
    info = brivane.read_cache_info(uri, storage_options=bucket.options)
    limit = 3 * max(s.byte_len for s in info.shards)
    assert limit < info.stored_bytes / 4
    for shuffle in (False, True):
        dataset = brivane.open_dataset(uri, cache_dir=tmp_path, cache_limit=limit, shuffle=shuffle,
                                       replacement=not shuffle, storage_options=bucket.options, num_workers=2)
        check_samples(dataset, {"a": 600})
        stats = dataset.remote_stats()
        assert stats["evicted"] > 0 and stats["resident_bytes"] <= limit
        del dataset
    kept = sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(tmp_path)
               if os.path.basename(root) == "shards" for f in files)
    assert kept <= limit


# --- several processes -----------------------------------------------------

READER = """
import json, sys
sys.path.insert(0, {here!r})
import brivane
from test_remote import check_samples
dataset = brivane.open_dataset({uri!r}, cache_dir={cache_dir!r}, storage_options={options!r}, num_workers=2)
print("opened", flush=True)
check_samples(dataset, {{"a": {count}}})
print(json.dumps(dataset.remote_stats()), flush=True)
"""


def start_reader(uri, cache_dir, options, count):
    code = READER.format(here=HERE, uri=uri, cache_dir=str(cache_dir), options=options, count=count)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, cwd=HERE)


def test_two_processes_share_one_cache_dir(bucket, tmp_path):
    [uri] = publish(bucket, count=400)
    shards = len(brivane.read_cache_info(uri, storage_options=bucket.options).shards)
    readers = [start_reader(uri, tmp_path, bucket.options, 400) for _ in range(2)]
    stats = []
    for reader in readers:
        out, _ = reader.communicate(timeout=120)
        assert reader.returncode == 0
        stats.append(json.loads(out.splitlines()[-1]))
    # Each shard downloaded by one of them; the other waited for it and used it.
    assert sum(s["fetched"] for s in stats) == shards
    assert len(shard_files(tmp_path)) == shards


def test_killed_download_leaves_nothing_a_later_open_trusts(s3, bucket, tmp_path):
    [uri] = publish(bucket)
    proxy = start_fault_proxy(s3, 1, mode="stall")  # every shard download hangs half-way
    try:
        reader = start_reader(uri, tmp_path, bucket.through(proxy).options, 300)
        try:
            assert reader.stdout.readline() == "opened\n"
            deadline = time.monotonic() + 60
            while not any(files for root, _, files in os.walk(tmp_path) if os.path.basename(root) == "partial"):
                assert time.monotonic() < deadline, "no download started"
                time.sleep(0.02)
        finally:
            reader.send_signal(signal.SIGKILL)
            reader.wait()
    finally:
        proxy.stop()
    assert shard_files(tmp_path) == []
    dataset = brivane.open_dataset(uri, cache_dir=tmp_path, storage_options=bucket.options)
    check_samples(dataset, {"a": 300})
    assert not any(files for root, _, files in os.walk(tmp_path) if os.path.basename(root) == "partial")

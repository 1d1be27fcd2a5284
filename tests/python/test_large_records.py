"""Records built to make decoding slow: the work stays linear in the
record's size, and the outcome is what a small record of that kind gives."""

import os
import struct
import subprocess
import sys

import _brivane

from dataset_support import edit_manifest, write_caches

HERE = os.path.dirname(os.path.abspath(__file__))

READ = r"""
import sys, _brivane
dataset = _brivane.CachedDataset(_brivane.DatasetRuntime(1), [sys.argv[1]], 0, 1, False, False)
try:
    print(next(iter(dataset))[1])
except ValueError as error:
    print(error)
"""


def replace_record(path, metadata_json, data=b"payload"):
    """Makes the cache's one sample the record of metadata_json and data
    (sizes updated; digests left stale, so read it without validation)."""
    record = struct.pack("<Q", len(metadata_json)) + metadata_json + data
    with open(os.path.join(path, "shards", "000000.bin"), "wb") as f:
        f.write(record)
    with open(os.path.join(path, "index.bin"), "wb") as f:
        f.write(struct.pack("<QQQ", 0, 0, len(record)))
    edit_manifest(path, lambda m: m["shards"][0].update(byte_len=len(record), uncompressed_byte_len=len(data)))


def read_in_child(path):
    # Quadratic decoding took about 15 s for 160,000 keys; a million would
    # take ten minutes. The timeout only catches that, never a slow machine.
    done = subprocess.run(
        [sys.executable, "-c", READ, path], capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONPATH=HERE),
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_million_unknown_keys_fail_as_any_unknown_key_does(tmp_path):
    [path] = write_caches(_brivane.DatasetRuntime(1), tmp_path, {"a": 1}, meta=lambda name, i: {"a": 1})
    keys = ",".join(f'"k{k}":{k}' for k in range(1_000_000))
    replace_record(path, ('{"a":1,' + keys + "}").encode())
    assert read_in_child(path) == "embedded metadata keys do not match schema"
    # The same key a million times is one key: the record then decodes.
    replace_record(path, ('{"a":0,' + ",".join(['"a":1'] * 1_000_000) + "}").encode())
    assert read_in_child(path) == str({"a": 1})

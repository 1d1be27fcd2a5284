"""Large `bytes` payloads are written from the objects themselves: the writer
keeps a reference to each until its bytes are written and hashed, and lets
go of every one by the end of the call, whatever the outcome. Anything that
may change once yielded (a bytearray, a buffer) is still copied at once."""

import sys

import pytest

import _brivane

from writer_support import Source, make_config, read_cache

BLOB = bytes(range(256)) * 400  # 100 KiB: above the size written without a copy


def blob_items(count, fail_at=None, failure=None):
    def items():
        for i in range(count):
            if i == fail_at:
                if failure == "schema":
                    yield BLOB, {"n": "not an int"}
                    continue
                raise failure("stop")
            yield BLOB, {"n": i}
    return items


@pytest.mark.parametrize("algo", ["none", "lz4"])
@pytest.mark.parametrize("single", [False, True])
@pytest.mark.parametrize("outcome", ["success", "iterator raises", "schema violation", "interrupt"])
def test_every_reference_is_let_go_of_by_the_end_of_the_call(tmp_path, algo, single, outcome):
    failure = {"success": None, "iterator raises": ValueError, "schema violation": "schema",
               "interrupt": KeyboardInterrupt}[outcome]
    # Small shards: rollovers with pieces of the same object in flight.
    config = make_config(algo=algo, max_shard_bytes=350_000, prefetch_size=8)
    source = Source("cache", blob_items(60, fail_at=None if failure is None else 37, failure=failure))
    before = sys.getrefcount(BLOB)
    try:
        results = _brivane.write_cache(_brivane.DatasetRuntime(2), source if single else [source],
                                       str(tmp_path), config, False)
    except KeyboardInterrupt:
        assert outcome == "interrupt"
    else:
        assert (results[0][0] == "success") == (outcome == "success")
    assert sys.getrefcount(BLOB) == before
    if outcome == "success":
        _, got = read_cache(tmp_path / "cache")
        assert got == [(BLOB, {"n": i}) for i in range(60)]
    assert list((tmp_path / "tmp").iterdir()) == []


@pytest.mark.parametrize("make", [bytearray, lambda b: memoryview(bytearray(b))])
def test_a_payload_that_may_change_is_written_as_it_was_when_yielded(tmp_path, make):
    def items():
        for i in range(5):
            data = make(BLOB)
            yield data, {}
            data[:4] = b"late"  # after the writer took it, before the next pull
    results = _brivane.write_cache(_brivane.DatasetRuntime(2), [Source("cache", items)], str(tmp_path),
                                   make_config(), False)
    assert results == [("success", "cache", str(tmp_path / "cache"))]
    _, got = read_cache(tmp_path / "cache")
    assert got == [(BLOB, {})] * 5

"""A base directory written by write_cache stands for every published cache
in it, in name order, for open_dataset and the torch adapter."""

import os

import pytest

import brivane


def write(base, names):
    sources = [
        brivane.CacheSource(name, [(name.encode() + bytes([i]), {"i": i}) for i in range(3)]) for name in names
    ]
    brivane.check_results(brivane.write_cache(sources, base, brivane.WriterConfig(show_progress=False)))


@pytest.fixture
def base(tmp_path):
    """Caches written out of name order, next to a staging leftover, a
    directory that is not a cache and a stray file."""
    base = tmp_path / "caches"
    write(base, ["b", "c", "a"])
    stale = base / "tmp" / "half"
    stale.mkdir(parents=True)
    (stale / "manifest.json").write_text("{}")  # a staged cache is never read
    (base / "logs").mkdir()
    (base / "notes.txt").write_text("x")
    return base


def test_open_dataset_reads_every_published_cache_in_name_order(base):
    for given in (base, str(base)):
        dataset = brivane.open_dataset(given)
        assert dataset.paths == tuple(os.path.join(str(base), name) for name in ("a", "b", "c"))
        assert [s.data for s in dataset] == [name.encode() + bytes([i]) for name in "abc" for i in range(3)]


def test_a_cache_directory_and_a_list_are_taken_as_they_are(base):
    assert brivane.open_dataset(base / "b").paths == (str(base / "b"),)
    listed = [str(base / "c"), str(base / "a")]
    assert list(brivane.open_dataset(listed).paths) == listed


def test_torch_adapter_takes_a_base_directory(base):
    torch_adapter = pytest.importorskip("brivane.torch")
    dataset = torch_adapter.CacheIterableDataset(base, transform=lambda s: s.data)
    assert dataset.paths == tuple(os.path.join(str(base), name) for name in ("a", "b", "c"))
    assert len(list(dataset)) == 9


def test_a_directory_without_caches_is_left_to_the_reader(tmp_path):
    staged = tmp_path / "tmp" / "x"
    staged.mkdir(parents=True)
    (staged / "manifest.json").write_text("{}")
    with pytest.raises(ValueError, match=f"missing manifest: {tmp_path}/manifest.json"):
        brivane.open_dataset(tmp_path)

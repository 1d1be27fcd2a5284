"""Every Python snippet of README.md runs as written, one after another in
one namespace, in a scratch directory."""

import pathlib
import re
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def snippets():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.M | re.S)


def test_readme_has_snippets():
    assert len(snippets()) >= 3


def test_readme_snippets_run(tmp_path, monkeypatch):
    pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    try:
        for number, code in enumerate(snippets()):
            exec(compile(code, f"README.md snippet {number + 1}", "exec"), namespace)
    finally:
        # The Ray snippet starts a local Ray instance; later tests start their own.
        ray = sys.modules.get("ray")
        if ray is not None and ray.is_initialized():
            ray.shutdown()

"""Native objects inherited through os.fork(): the parent's worker threads do
not exist in the child, so every use that would wait for them raises instead
of hanging, and a runtime made in the child works."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Run in a fresh interpreter: the forking process holds only its own threads.
# A child that hangs is ended by its alarm, so nothing outlives the test.
SCRIPT = r"""
import json, os, signal, sys
import _brivane, _brivane_internal
from dataset_support import write_caches

base = sys.argv[1]
runtime = _brivane.DatasetRuntime(2)
[path] = write_caches(runtime, base, {"a": 40})
dataset = _brivane.CachedDataset(runtime, [path], 0, 4, False, False)
iterator = iter(dataset)
next(iterator)

def attempt(use):
    try:
        use()
    except RuntimeError as error:
        return str(error)
    return "no error"

child = os.fork()
if child == 0:
    signal.alarm(60)
    from writer_support import Source, make_config
    uses = {
        "next": lambda: next(iterator),
        "next again": lambda: next(iterator),
        "iter": lambda: iter(dataset),
        "CachedDataset": lambda: _brivane.CachedDataset(runtime, [path], 0, 4, False, False),
        "write_cache": lambda: _brivane.write_cache(runtime, [Source("b", [(b"x", {})])], base, make_config(), False),
        "verify_cache": lambda: _brivane_internal.verify_cache(runtime, path, False),
    }
    report = {name: attempt(use) for name, use in uses.items()}
    fresh = _brivane.DatasetRuntime(1)
    report["fresh runtime"] = len(list(_brivane.CachedDataset(fresh, [path], 0, 4, False, False)))
    report["staging left"] = os.path.exists(os.path.join(base, "b")) or os.path.exists(os.path.join(base, "tmp", "b"))
    print(json.dumps(report), flush=True)
    os._exit(0)
_, status = os.waitpid(child, 0)
print(json.dumps({"child status": status, "parent rest": len(list(iterator))}), flush=True)
"""

MESSAGE = (
    "this DatasetRuntime was created in another process: its worker threads do not exist after os.fork(); "
    "create a new DatasetRuntime in the child process"
)


def test_a_forked_child_is_told_to_make_its_own_runtime(tmp_path):
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=180, env=env
    )
    assert done.returncode == 0, done.stderr
    child, parent = (json.loads(line) for line in done.stdout.splitlines())
    assert child == {
        "next": MESSAGE,
        "next again": MESSAGE,
        "iter": MESSAGE,
        "CachedDataset": MESSAGE,
        "write_cache": MESSAGE,
        "verify_cache": MESSAGE,
        "fresh runtime": 40,
        "staging left": False,
    }
    assert parent == {"child status": 0, "parent rest": 39}

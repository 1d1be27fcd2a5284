"""Sections of bench/RESULTS.md that single benchmarks own: each between
"<!-- section: NAME -->" and "<!-- /section: NAME -->", kept when the peers'
harness rewrites the rest of the file."""

import os
import re
import subprocess

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def write_section(name, lines, path=RESULTS):
    """Replaces section `name` of the file at `path` with `lines` (appended
    when the file has no such section yet)."""
    begin, end = f"<!-- section: {name} -->", f"<!-- /section: {name} -->"
    section = "\n".join([begin, *lines, end]) + "\n"
    old = open(path).read() if os.path.exists(path) else ""
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end) + r"\n", re.S)
    new = pattern.sub(lambda _: section, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(new)
    return path


def write_report(name, title, intro, load_before, load_after, lines, outro):
    """A benchmark's section in the usual form: a title, what was run, the
    load before and after, the report as printed, and how to read it."""
    return write_section(name, [
        f"## {title}", "", intro, "", f"`uptime` before: `{load_before}`; after: `{load_after}`.", "",
        "```", *lines, "```", "", outro,
    ])

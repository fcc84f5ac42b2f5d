#!/usr/bin/env python3
"""The Markdown stripping of chat/markdown.cpp as plain Python `re`
substitutions: the yardstick that bench_chat runs beside our own on the same
corpus. Python's `\\s`, `\\w` and `\\d` on text are Unicode-aware, and
str.strip() trims the same white space as ours.

    strip_markdown_ref.py INPUT OUTPUT [RUNS]

Strips the UTF-8 text of INPUT RUNS times (default 5), writes the result to
OUTPUT and prints the median wall and CPU milliseconds of one run:
"wall_ms cpu_ms".
"""
import re
import sys
import time

_FENCE = re.compile(r"```[\s\S]*?```")
_FENCE_CLOSE = re.compile(r"\n?```$")
_FENCE_OPEN = re.compile(r"^```\w*\n?")
_STEPS = [
    (re.compile(r"`([^`]+)`"), r"\1"),
    (re.compile(r"\[([^\]]+)\]\([^)]+\)"), r"\1"),
    (re.compile(r"\*\*([^*]+)\*\*"), r"\1"),
    (re.compile(r"__([^_]+)__"), r"\1"),
    (re.compile(r"\*([^*]+)\*"), r"\1"),
    (re.compile(r"_([^_]+)_"), r"\1"),
    (re.compile(r"^#{1,6}\s+", re.MULTILINE), ""),
    (re.compile(r"^>\s*", re.MULTILINE), ""),
    (re.compile(r"^[\s]*[-*+]\s+", re.MULTILINE), ""),
    (re.compile(r"^[\s]*\d+\.\s+", re.MULTILINE), ""),
    (re.compile(r"^[-*_]{2,}\s*$", re.MULTILINE), ""),
    (re.compile(r"\n{3,}"), "\n\n"),
]


def _unfence(match):
    block = _FENCE_CLOSE.sub("", match.group(0), count=1)
    return _FENCE_OPEN.sub("", block, count=1)


def strip_markdown(md):
    if not isinstance(md, str) or not md:
        return ""
    text = _FENCE.sub(_unfence, md)
    for pattern, replacement in _STEPS:
        text = pattern.sub(replacement, text)
    return text.strip()


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8", newline="") as f:
        md = f.read()
    runs = max(1, int(argv[3])) if len(argv) > 3 else 5
    walls, cpus, out = [], [], ""
    for _ in range(runs):
        w0, c0 = time.perf_counter(), time.thread_time()
        out = strip_markdown(md)
        walls.append((time.perf_counter() - w0) * 1e3)
        cpus.append((time.thread_time() - c0) * 1e3)
    with open(argv[2], "w", encoding="utf-8", newline="") as f:
        f.write(out)
    walls.sort()
    cpus.sort()
    print(f"{walls[len(walls) // 2]:.3f} {cpus[len(cpus) // 2]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Regenerates the sample outputs in README.md and docs/*.md from the programs.

A sample is a fenced block right after a marker line:

    <!-- example lines=1-2,...,$-1-$ cwd=linux/test status=0: COMMAND -->

COMMAND runs with bash from the repository root (or from cwd), with
"linux/test/build" in it standing for the build directory, $EXAMPLES_TMP a
scratch directory, and LD_LIBRARY_PATH unset, so the programs load the
library they were built with. Its standard output (add 2>&1 for stderr)
replaces the block: all of it, or the lines that `lines` picks (N, N-M, $ for
the last, $-K, and ... for a literal "..." line). In the output, the checkout
reads /home/me/quorvix-bench and the build directory its linux/test/build. A line of the old block that carries an annotation ("   <- what")
keeps it, at the same column. `status` is the exit status the command must
end with (0 unless given).

  tools/examples.py [--build DIR]                  rewrite the blocks in place
  tools/examples.py --build DIR --out COPY --check write the files into COPY and
                                                   fail when a block's shape
                                                   (its lines, and the label
                                                   of each) changed

Numbers in a block may differ from one run to the next; its shape may not.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- example(?P<opts>[^:]*): (?P<cmd>.*) -->\s*$")
NUMBER = re.compile(r"[-+]?\d+(?:[.,]\d+)*")
ANNOTATION = "<- "
SHOWN_ROOT = "/home/me/quorvix-bench"  # the checkout, as the samples show it


def parse_options(text, where):
    opts = {"lines": None, "cwd": ".", "status": "0"}
    for token in text.split():
        key, sep, value = token.partition("=")
        if not sep or key not in opts:
            raise SystemExit(f"{where}: unknown marker option '{token}' (lines=, cwd=, status=)")
        opts[key] = value
    return opts


def line_number(text, count, where):
    if text == "$":
        return count
    if text.startswith("$-"):
        return count - int(text[2:])
    if text.isdigit():
        return int(text)
    raise SystemExit(f"{where}: bad line number '{text}' in lines=")


def pick_lines(lines, ranges, where):
    if ranges is None:
        return lines
    picked = []
    for token in ranges.split(","):
        if token == "...":
            picked.append("...")
            continue
        # "N-M", with $-K allowed at either end.
        m = re.fullmatch(r"(\$-\d+|\$|\d+)(?:-(\$-\d+|\$|\d+))?", token)
        if not m:
            raise SystemExit(f"{where}: bad range '{token}' in lines=")
        first = line_number(m.group(1), len(lines), where)
        last = line_number(m.group(2), len(lines), where) if m.group(2) else first
        if not 1 <= first <= last <= len(lines):
            raise SystemExit(f"{where}: lines {token} outside the {len(lines)} lines the command printed")
        picked.extend(lines[first - 1:last])
    return picked


def annotate(new_lines, old_lines):
    """Carries the old block's "<- ..." annotations, and its cuts' indent, over
    line by line."""
    out = []
    for i, line in enumerate(new_lines):
        old = old_lines[i] if i < len(old_lines) else ""
        if line == "..." and old.split(ANNOTATION)[0].strip() == "...":
            out.append(old)  # a cut keeps its indent and annotation
            continue
        col = old.find(" " + ANNOTATION) + 1
        if col > 0:
            line = line.ljust(col) + old[col:] if len(line) < col else line + "  " + old[col:]
        out.append(line)
    return out


def shape(line):
    """A line's label: what comes before its first colon, or its first word,
    numbers masked."""
    text = line.split(ANNOTATION)[0].strip()
    label = text.split(":")[0] if ":" in text else (text.split() or [""])[0]
    return NUMBER.sub("#", " ".join(label.split()))


def run(cmd, opts, root, build, scratch, where):
    cmd = cmd.replace("linux/test/build", build)
    env = dict(os.environ, EXAMPLES_TMP=scratch)
    env.pop("LD_LIBRARY_PATH", None)
    p = subprocess.run(["bash", "-c", cmd], cwd=os.path.join(root, opts["cwd"]), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if p.returncode != int(opts["status"]):
        raise SystemExit(f"{where}: '{cmd}' exited {p.returncode}, not {opts['status']}\n"
                         + p.stderr.decode(errors="replace"))
    text = p.stdout.decode("utf-8", errors="replace")
    text = text.replace(build, SHOWN_ROOT + "/linux/test/build").replace(root, SHOWN_ROOT).replace(scratch, "$EXAMPLES_TMP")
    return [line.rstrip("\n") for line in text.splitlines()]


def regenerate(path, root, build, scratch):
    """Returns the file's new text and, for each block, (where, old, new)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, blocks, i = [], [], 0
    rel = os.path.relpath(path, root)
    while i < len(lines):
        out.append(lines[i])
        m = MARKER.match(lines[i])
        i += 1
        if not m:
            continue
        where = f"{rel}:{i}"
        if i >= len(lines) or not lines[i].startswith("```"):
            raise SystemExit(f"{where}: an example marker must be followed by a fenced block")
        out.append(lines[i])
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        old = lines[i + 1:end]
        opts = parse_options(m.group("opts"), where)
        new = annotate(pick_lines(run(m.group("cmd"), opts, root, build, scratch, where), opts["lines"], where), old)
        blocks.append((where, m.group("cmd"), old, new))
        out.extend(new)
        i = end
    return "\n".join(out), blocks


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description="Regenerates the sample outputs in README.md and docs/.")
    ap.add_argument("--build", default=os.path.join(root, "linux/test/build"), help="the build directory")
    ap.add_argument("--out", help="write the files into this copy of the tree instead of in place")
    ap.add_argument("--check", action="store_true", help="fail when a block's shape changed")
    ap.add_argument("files", nargs="*", help="markdown files (default: README.md docs/*.md)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    files = [os.path.abspath(f) for f in a.files] or [os.path.join(root, "README.md")] + sorted(
        os.path.join(root, "docs", f) for f in os.listdir(os.path.join(root, "docs")) if f.endswith(".md"))

    changed, count = [], 0
    scratch = tempfile.mkdtemp(prefix="qvx-examples-")
    try:
        for path in files:
            text, blocks = regenerate(path, root, build, scratch)
            count += len(blocks)
            target = os.path.join(a.out, os.path.relpath(path, root)) if a.out else path
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            for where, cmd, old, new in blocks:
                before, after = [shape(x) for x in old], [shape(x) for x in new]
                if before != after:
                    changed.append((where, cmd, old, new, before, after))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for where, cmd, old, new, before, after in changed:
        print(f"{where}: the sample of '{cmd}' changed shape ({len(old)} lines, now {len(new)})")
        for k in range(max(len(before), len(after))):
            b = before[k] if k < len(before) else "(none)"
            n = after[k] if k < len(after) else "(none)"
            if b != n:
                print(f"  line {k + 1}: label '{b}' is now '{n}':\n    was: {old[k] if k < len(old) else ''}\n"
                      f"    now: {new[k] if k < len(new) else ''}")
    print(f"examples: {count} blocks, {len(changed)} changed shape" + ("" if a.out else ", rewritten in place"))
    return 1 if a.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())

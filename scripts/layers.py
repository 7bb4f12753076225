#!/usr/bin/env python3
"""Prints the Layers picture of README.md from the modules' declared
dependencies (qmk_module(NAME ... DEPS ...) in every src/**/CMakeLists.txt).

Each module stands one step above the highest module it depends on, so a
module only ever depends on modules of the lines above it; the modules of one
step are listed on one line. With --check the picture in README.md must be the printed
one (CI runs that); with --write it is replaced by it.

    scripts/layers.py [--check | --write]
"""
import pathlib
import re
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
README = ROOT / "README.md"
BEGIN = "<!-- layers: printed by scripts/layers.py -->"
END = "<!-- end of layers -->"
WIDTH = 76
KEYWORDS = {"NAME", "DEPS", "LIBS"}


def declared_modules():
    """{module name: (directory under src/, [dependency names])}."""
    modules = {}
    for list_file in sorted(SRC.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", list_file.read_text())
        call = re.search(r"\bqmk_module\s*\(([^)]*)\)", text)
        if not call:
            continue
        args, key = {}, None
        for word in shlex.split(call.group(1)):
            if word in KEYWORDS:
                key = word
                args.setdefault(key, [])
            elif key:
                args[key].append(word)
        name = args["NAME"][0]
        modules[name] = (list_file.parent.relative_to(SRC).as_posix(), args.get("DEPS", []))
    return modules


def steps(modules):
    """The modules grouped by step, lowest first."""
    step = {}

    def of(name, path=()):
        if name in path:
            sys.exit("layers: dependency cycle through " + " -> ".join(path + (name,)))
        if name not in modules:
            sys.exit(f"layers: {path[-1]} depends on {name}, which no qmk_module() declares")
        if name not in step:
            step[name] = 1 + max((of(d, path + (name,)) for d in modules[name][1]), default=-1)
        return step[name]

    for name in modules:
        of(name)
    groups = [[] for _ in range(max(step.values(), default=-1) + 1)]
    for name, s in step.items():
        groups[s].append(modules[name][0])
    return [sorted(g) for g in groups]


def picture(groups):
    """One step a line, joined by arrows, as an indented Markdown code block;
    a step too long for a line goes on under itself."""
    lines = []
    for i, group in enumerate(groups):
        line = "    " if i == 0 else "      → "
        for j, directory in enumerate(group):
            word = directory + ("," if j + 1 < len(group) else "")
            if j > 0 and len(line) + 1 + len(word) > WIDTH:
                lines.append(line)
                line = "        " + word
            else:
                line += (" " if j > 0 else "") + word
        lines.append(line)
    return "\n".join(lines)


def readme_parts():
    text = README.read_text()
    try:
        head, rest = text.split(BEGIN + "\n", 1)
        body, tail = rest.split(END, 1)
    except ValueError:
        sys.exit(f"layers: README.md has no section between {BEGIN!r} and {END!r}")
    return head, body, tail


def main(argv):
    printed = picture(steps(declared_modules()))
    block = "\n" + printed + "\n\n"
    if argv == ["--check"]:
        _, body, _ = readme_parts()
        if body != block:
            print("README.md's Layers picture differs from the modules' dependencies; "
                  "scripts/layers.py --write replaces it with:\n" + printed, file=sys.stderr)
            return 1
        return 0
    if argv == ["--write"]:
        head, _, tail = readme_parts()
        README.write_text(head + BEGIN + "\n" + block + END + tail)
        return 0
    if argv:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    print(printed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

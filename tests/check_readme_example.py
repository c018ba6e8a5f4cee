#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Checks that the C program in the README's "Use from C" section is
tests/install/encode_example.c, the program the install test builds, letter
for letter.

Usage: tests/check_readme_example.py REPO_DIR
"""
import os
import sys

EXAMPLE = "tests/install/encode_example.c"


def readme_example(text):
    """The first ```c block after the line that names EXAMPLE."""
    lines = text.splitlines(keepends=True)
    named = next((i for i, line in enumerate(lines) if EXAMPLE in line), None)
    if named is None:
        return None
    start = next((i for i in range(named, len(lines)) if lines[i].strip() == "```c"), None)
    if start is None:
        return None
    end = next((i for i in range(start + 1, len(lines)) if lines[i].strip() == "```"), None)
    return None if end is None else "".join(lines[start + 1:end])


def main():
    repo = sys.argv[1]
    with open(os.path.join(repo, "README.md")) as f:
        shown = readme_example(f.read())
    with open(os.path.join(repo, EXAMPLE)) as f:
        built = f.read()
    if shown is None:
        sys.exit(f"README.md: no ```c block after a line naming {EXAMPLE}")
    if shown != built:
        for number, (a, b) in enumerate(zip(shown.splitlines(), built.splitlines()), 1):
            if a != b:
                print(f"line {number}: README {a!r}, {EXAMPLE} {b!r}")
                break
        else:
            print(f"README's program has {len(shown.splitlines())} lines, {EXAMPLE} "
                  f"{len(built.splitlines())}")
        sys.exit(1)


if __name__ == "__main__":
    main()

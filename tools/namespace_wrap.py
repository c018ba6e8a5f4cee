# SPDX-License-Identifier: BSD-2-Clause
"""Puts a generated C++ source's definitions into the library's namespace."""


def in_library_namespace(text):
    """The lines after the last #include go inside namespace virn."""
    lines = text.rstrip("\n").split("\n")
    last = max(i for i, line in enumerate(lines) if line.startswith("#include"))
    body = lines[last + 1:]
    return "\n".join(lines[:last + 1] + ["", "namespace virn {"] + body +
                     ["", "}  // namespace virn", ""])

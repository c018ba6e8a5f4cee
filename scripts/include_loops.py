#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Lists include loops among the source modules of the tree, and stage
headers that include the encoder state.

A header and its source file form one module (display.h and display.cpp), so
a.cpp including b.h while b.cpp includes a.h counts as a loop: neither
module can then be built or understood without the other. Quoted includes
are followed as the build finds them: beside the including file, then from
library/, frontend/ and decoder/. Prints each loop as "a -> b -> a", and
each header other than library/state.h that includes state.h, and exits 1
when there is either.

Usage: scripts/include_loops.py [REPO_DIR]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TOPS = ("library", "frontend", "decoder")


def source_files(repo):
    found = {}
    for top in TOPS:
        for folder, _, names in os.walk(os.path.join(repo, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    path = os.path.relpath(os.path.join(folder, name), repo)
                    with open(os.path.join(repo, path), encoding="utf-8") as f:
                        found[path] = f.read()
    return found


def resolve(files, source, included):
    for base in (os.path.dirname(source),) + TOPS:
        path = os.path.normpath(os.path.join(base, included))
        if path in files:
            return path
    return None


def module_graph(files):
    graph = {os.path.splitext(f)[0]: set() for f in files}
    for path, text in files.items():
        module = os.path.splitext(path)[0]
        for included in INCLUDE.findall(text):
            target = resolve(files, path, included)
            if target and os.path.splitext(target)[0] != module:
                graph[module].add(os.path.splitext(target)[0])
    return graph


def headers_including_state(files):
    state = os.path.join("library", "state.h")
    return sorted(p for p, text in files.items()
                  if p.endswith(".h") and p != state and
                  any(resolve(files, p, inc) == state for inc in INCLUDE.findall(text)))


def strongly_connected(graph):
    """Tarjan's components, iteratively: each one with two or more modules
    holds at least one loop."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def shortest_loop(graph, members):
    """One shortest loop through the first member, inside the component."""
    start = members[0]
    inside = set(members)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph[node] & inside):
            if nxt == start:
                return paths[node] + [start]
            if nxt not in paths:
                paths[nxt] = paths[node] + [nxt]
                queue.append(nxt)
    return members


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else "."
    files = source_files(repo)
    graph = module_graph(files)
    components = strongly_connected(graph)
    for members in components:
        print(" -> ".join(shortest_loop(graph, members)) + "   (modules in the loop: " +
              ", ".join(members) + ")")
    headers = headers_including_state(files)
    for header in headers:
        print(header + " includes the encoder state")
    return 1 if components or headers else 0


if __name__ == "__main__":
    sys.exit(main())

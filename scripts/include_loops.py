#!/usr/bin/env python3
"""Lists include loops among the files of one directory (default frontend/).

A header and its source file form one module (display.h and display.cpp), so
a.cpp including b.h while b.cpp includes a.h counts as a loop: neither
module can then be built or understood without the other. Only quoted
includes that name a file of the same directory are followed. Prints each
loop as "a -> b -> a" and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_graph(folder):
    names = [n for n in os.listdir(folder) if n.endswith((".h", ".cpp"))]
    modules = {os.path.splitext(n)[0] for n in names}
    graph = {m: set() for m in modules}
    for name in names:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        module = os.path.splitext(name)[0]
        for included in INCLUDE.findall(text):
            target = os.path.splitext(os.path.basename(included))[0]
            if target in modules and target != module and os.path.dirname(included) == "":
                graph[module].add(target)
    return graph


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
    folder = sys.argv[1] if len(sys.argv) > 1 else "frontend"
    graph = module_graph(folder)
    components = strongly_connected(graph)
    for members in components:
        print(" -> ".join(shortest_loop(graph, members)) + "   (modules in the loop: " +
              ", ".join(members) + ")")
    return 1 if components else 0


if __name__ == "__main__":
    sys.exit(main())

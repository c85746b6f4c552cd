#!/usr/bin/env python3
"""The layers of the engine's modules and of the shell's libraries, checked from their includes.

Each tree below has one folder per module (the engine: module name = namespace = folder) or per
library (the shell), listed bottom first: a file may include the files of its own folder and of
the folders listed before its own, nothing listed after it. An include runs against the layers
when it names a later folder; a module cycle is a set of folders that reach each other through
their includes. The check fails on either, naming the files. The tables `KNOWN_BACK_EDGES` and
`KNOWN_CYCLES` hold the exceptions, back-edges still to be cut and the cycles they make; both are
empty now. They must stay true: an entry that no longer occurs fails too.

Includes are read from the text: `#include "folder/file.hpp"` from the tree's include root, or a
file beside the including one. Door headers (`mail_core/...`) and the other libraries' headers
are not folders of these trees and are not checked here: the build keeps those directions.

    python3 tests/layers/check_layers.py <repository root>
"""

import os
import re
import sys

ENGINE = "core/mail-core/src"
SHELL = "shell/src"

# Bottom first, in layers (the layer names are for reading: the order of the folders is the rule).
LAYERS = {
    ENGINE: [
        # Leaves: no engine state, no store.
        ("leaves", ["html", "url", "safety", "diagnostics", "fault", "grants"]),
        # The encrypted store, then what the engine handle holds for the modules.
        ("store", ["store", "state"]),
        # Settings and the accounts, their sessions and sign-in.
        ("accounts", ["settings", "auth", "addresses", "workspace", "inboxes", "contacts", "recurring"]),
        # The mail: the list, local changes, reading, composing, the drafts' server copies, the
        # sync and what keeps it going.
        (
            "mail",
            ["view", "list", "changes", "reading", "compose", "draft_sync", "sync", "push", "live", "templates"],
        ),
        # Files and tables, the update feed.
        ("files", ["files", "files_table", "app_update"]),
        # The composition: the `mail` door's dispatcher and arms, the handle and its tasks.
        ("door", ["rpc", "engine"]),
    ],
    SHELL: [
        ("no display", ["core"]),
        ("apart from the window", ["updates", "launch"]),
        ("the window", ["window"]),
    ],
}

# Includes that still run up the layers, each with the calls that need it; to cut, not to copy.
# None is left: a lower module reaches one above it through its `Upcalls` table, which the engine
# layer fills in (engine/engine_upcalls.cpp).
KNOWN_BACK_EDGES = set()

# The module cycles those back-edges make, each as the set of folders in it.
KNOWN_CYCLES = []

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def folder_of(tree_dir, path):
    rel = os.path.relpath(path, tree_dir)
    return rel.split(os.sep)[0] if os.sep in rel else None


def edges_of(root, tree):
    """{(from folder, to folder): [file -> include, ...]} and the files outside any folder."""
    tree_dir = os.path.abspath(os.path.join(root, tree))
    edges, loose = {}, []
    for dirpath, _, files in os.walk(tree_dir):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            shown = os.path.relpath(path, os.path.abspath(root))
            source = folder_of(tree_dir, path)
            if source is None:
                loose.append(shown)
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                for base in (dirpath, tree_dir):
                    target_path = os.path.normpath(os.path.join(base, included))
                    if os.path.isfile(target_path):
                        break
                else:
                    continue
                if not target_path.startswith(tree_dir + os.sep):
                    continue
                target = folder_of(tree_dir, target_path)
                if target is not None and target != source:
                    where = f"{shown} includes \"{included}\""
                    edges.setdefault((source, target), []).append(where)
    return edges, loose


def cycles(nodes, edges):
    """The strongly connected sets of more than one folder (Tarjan)."""
    succ = {n: sorted(b for (a, b) in edges if a == n) for n in nodes}
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(group)

    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return out


def check(root):
    failures = []
    for tree, layers in LAYERS.items():
        order = [folder for _, folders in layers for folder in folders]
        rank = {folder: i for i, folder in enumerate(order)}
        tree_dir = os.path.join(root, tree)
        present = sorted(d for d in os.listdir(tree_dir) if os.path.isdir(os.path.join(tree_dir, d)))
        for folder in present:
            if folder not in rank:
                failures.append(f"{tree}/{folder}/: a folder the layer table does not place")
        for folder in order:
            if folder not in present:
                failures.append(f"{tree}/{folder}/: in the layer table but not in the tree")
        edges, loose = edges_of(root, tree)
        for path in loose:
            failures.append(f"{path}: outside every module folder")
        for (source, target), where in sorted(edges.items()):
            if source not in rank or target not in rank or rank[target] < rank[source]:
                continue
            if (tree, source, target) in KNOWN_BACK_EDGES:
                continue
            for w in where:
                failures.append(f"{w}: {source}/ may not include {target}/, which is layered above it")
        for t, source, target in sorted(KNOWN_BACK_EDGES):
            if t == tree and (source, target) not in edges:
                failures.append(f"{tree}: {source}/ no longer includes {target}/: remove it from KNOWN_BACK_EDGES")
        known = [group for t, group in KNOWN_CYCLES if t == tree]
        found = cycles(set(present), edges)
        for group in found:
            if not any(group <= k for k in known):
                failures.append(f"{tree}: a module cycle: {', '.join(sorted(group))}")
        for k in known:
            if not any(k <= group for group in found):
                failures.append(f"{tree}: the known cycle {', '.join(sorted(k))} is no longer one: update KNOWN_CYCLES")
    return failures


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    failures = check(argv[1])
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} finding(s) against the layers", file=sys.stderr)
        return 1
    print("layers hold: " + "; ".join(f"{tree}: {sum(len(f) for _, f in layers)} folders" for tree, layers in LAYERS.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

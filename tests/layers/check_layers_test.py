#!/usr/bin/env python3
"""The layer check against copies of the real trees, each with one fault put in."""

import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.fresh_copy()

    def fresh_copy(self):
        self.root = tempfile.mkdtemp(prefix="kw-layers-")
        self.addCleanup(shutil.rmtree, self.root)
        for tree in check_layers.LAYERS:
            shutil.copytree(os.path.join(ROOT, tree), os.path.join(self.root, tree))

    def add_line(self, rel, line):
        with open(os.path.join(self.root, rel), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def test_the_tree_as_it_is_holds(self):
        self.assertEqual(check_layers.check(self.root), [])

    def test_faults_are_named(self):
        engine, shell = check_layers.ENGINE, check_layers.SHELL
        cases = [
            # (what, file, line put in, text the failure holds)
            ("the store including a module", f"{engine}/store/store.cpp", '#include "sync/sync.hpp"',
             "store/ may not include sync/"),
            ("a module including the door's arms", f"{engine}/auth/auth.cpp", '#include "rpc/rpc_arms.hpp"',
             "auth/ may not include rpc/"),
            ("a path out of the file's own folder", f"{engine}/view/view.cpp",
             '#include "../live/live.hpp"', "view/ may not include live/"),
            ("the shell's core including the window", f"{shell}/core/config.cpp", '#include "window/shell.hpp"',
             "core/ may not include window/"),
        ]
        for what, rel, line, expected in cases:
            with self.subTest(what):
                self.fresh_copy()
                self.add_line(rel, line)
                failures = check_layers.check(self.root)
                self.assertTrue(any(expected in f and rel in f for f in failures), failures)

    def test_a_new_cycle_through_an_allowed_edge_is_named(self):
        # auth -> store is allowed; store -> auth would run up, and the two make a cycle
        self.add_line(f"{check_layers.ENGINE}/store/store_messages.cpp", '#include "auth/auth.hpp"')
        failures = check_layers.check(self.root)
        self.assertTrue(any("a module cycle" in f and "auth" in f and "store" in f for f in failures), failures)

    def test_a_folder_the_table_does_not_place(self):
        os.makedirs(os.path.join(self.root, check_layers.ENGINE, "calendar"))
        self.add_line(f"{check_layers.ENGINE}/calendar/calendar.cpp", '#include "store/store.hpp"')
        failures = check_layers.check(self.root)
        self.assertTrue(any("calendar/: a folder the layer table does not place" in f for f in failures), failures)

    def test_a_cut_back_edge_must_leave_the_table(self):
        # An entry for an include that no longer occurs (here: one that never did) is stale.
        stale = (check_layers.ENGINE, "store", "sync")
        with mock.patch.object(check_layers, "KNOWN_BACK_EDGES", check_layers.KNOWN_BACK_EDGES | {stale}):
            failures = check_layers.check(self.root)
        self.assertTrue(any("store/ no longer includes sync/" in f for f in failures), failures)

    def test_a_known_cycle_that_is_gone_must_leave_the_table(self):
        stale = (check_layers.ENGINE, {"store", "sync"})
        with mock.patch.object(check_layers, "KNOWN_CYCLES", check_layers.KNOWN_CYCLES + [stale]):
            failures = check_layers.check(self.root)
        self.assertTrue(any("the known cycle store, sync is no longer one" in f for f in failures), failures)

if __name__ == "__main__":
    unittest.main()

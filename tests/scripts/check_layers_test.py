#!/usr/bin/env python3
"""Tests of scripts/check-layers.py on small trees made for each case."""

import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers.py")

# The script's file name is no module name: load its text as the module "check_layers".
check_layers = types.ModuleType("check_layers")
check_layers.__file__ = SCRIPT
sys.modules["check_layers"] = check_layers
with open(SCRIPT, encoding="utf-8") as script:
    exec(compile(script.read(), SCRIPT, "exec"), check_layers.__dict__)

# A tree in order: downward includes, includes within a folder and beside the file, system and
# third-party headers, a form naming a custom widget of a lower layer, an include that is only a
# comment.
CLEAN = {
    "host/core/Log.h": "#pragma once\n#include <string>\n",
    "host/gui/View.h": '#include "host/core/Log.h"\n#include <QWidget>\n',
    "stream/Stream.h": '#include "host/core/Log.h"\n#include <sys/types.h>\n',
    "stream/StreamSettings.h": '#include "host/core/Log.h"\n',
    "network/Socket.h": "#include <boost/asio.hpp>\n#include <linux/if.h>\n",
    "processing/Helpers.h": '#include "stream/Stream.h"\n',
    "video/Camera.h": '#include "network/Socket.h"\n#include "processing/Helpers.h"\n',
    "igtl/Device.h": '#include "stream/Stream.h"\n',
    "simulated/Fake.h": '#include "processing/Helpers.h"\n',
    "display/Controller.cpp": textwrap.dedent("""\
        #include "display/Controller.h"
        #include "stream/StreamSettings.h"
        #include "video/Camera.h"
        // #include "plugin/Plugin.h"
        #include "ui_Controller.h"
        """),
    "display/Controller.h": "#pragma once\n",
    "recording/Recorder.cpp": '#include "igtl/Device.h"\n#include "simulated/Fake.h"\n',
    "plugin/Plugin.cpp": '#include "display/Controller.h"\n#include "recording/Recorder.cpp"\n',
    "app/LibraryFile.h": "#pragma once\n",
    "app/main.cpp": '#include "LibraryFile.h"\n#include "stream/Stream.h"\n',
    "forms/Controller.ui": textwrap.dedent("""\
        <ui version="4.0">
         <customwidgets>
          <customwidget>
           <class>Helper</class>
           <header>processing/Helpers.h</header>
          </customwidget>
         </customwidgets>
         <resources>
          <include location="../resources/resources.qrc"/>
         </resources>
        </ui>
        """),
    "tests/support/Wait.h": "#pragma once\n",
}


class CheckLayers(unittest.TestCase):
    def tree(self, changes):
        """A temporary tree: CLEAN with CHANGES applied (a value of None removes the file)."""
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        files = dict(CLEAN)
        files.update(changes)
        for path, text in files.items():
            if text is None:
                continue
            full = os.path.join(directory.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return directory.name

    def run_script(self, root):
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)

    def test_a_tree_in_order_passes(self):
        result = self.run_script(self.tree({}))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("all downward", result.stdout)

    def test_each_upward_include_fails_naming_file_line_and_both_layers(self):
        cases = [
            # (file, text, line, including folder, included folder)
            ("display/Options.cpp", '#include "host/core/Log.h"\n#include "plugin/StreamSettings.h"\n', 2, "display/", "plugin/"),
            ("stream/Stream.cpp", '#include "stream/Stream.h"\n#include "processing/Helpers.h"\n', 2, "stream/", "processing/"),
            ("host/core/Log.cpp", '#include <string>\n\n#include "stream/Stream.h"\n', 3, "host/", "stream/"),
            ("processing/Table.h", '#include <igtl/Device.h>\n', 1, "processing/", "igtl/"),
            ("video/Encoder.cpp", '  #  include "recording/Recorder.cpp"\n', 1, "video/", "recording/"),
            ("display/Deep.cpp", '#include "../plugin/Plugin.cpp"\n', 1, "display/", "plugin/"),
            ("network/Client.cpp", '#include "app/main.cpp"\n', 1, "network/", "app/"),
        ]
        for path, text, line, lower, upper in cases:
            with self.subTest(path=path):
                result = self.run_script(self.tree({path: text}))
                self.assertEqual(result.returncode, 1, result.stdout)
                faults = [l for l in result.stdout.splitlines() if not l.startswith("check-layers:")]
                self.assertEqual(len(faults), 1, result.stdout)
                self.assertTrue(faults[0].startswith(f"{path}:{line}: upward include of "), faults[0])
                self.assertIn(f"{lower} (layer", faults[0])
                self.assertIn(f"may not include {upper} (layer", faults[0])
                self.assertIn("1 include(s) against the layer order", result.stdout)

    def test_an_include_between_sibling_folders_fails_unless_the_pair_is_allowed(self):
        root = self.tree({"igtl/Image.cpp": '#include "video/Camera.h"\n', "stream/Out.h": '#include "network/Socket.h"\n'})
        result = self.run_script(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn('igtl/Image.cpp:1: sideways include of "video/Camera.h": igtl/ and video/ are sibling folders', result.stdout)
        self.assertIn('stream/Out.h:1: sideways include of "network/Socket.h"', result.stdout)

        faults, _ = check_layers.check(root, allowed={("igtl", "video"): "reason"})
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("stream/Out.h:1:"), faults[0])
        # The pair is one way only.
        faults, _ = check_layers.check(root, allowed={("video", "igtl"): "reason", ("stream", "network"): "reason"})
        self.assertEqual([f.split(":")[0] for f in faults], ["igtl/Image.cpp"])

    def test_a_form_is_checked_for_the_folder_that_includes_it(self):
        form = CLEAN["forms/Controller.ui"].replace("processing/Helpers.h", "plugin/Plugin.h")
        result = self.run_script(self.tree({"forms/Controller.ui": form}))
        self.assertEqual(result.returncode, 1)
        self.assertIn('forms/Controller.ui:5: (the form of display/Controller.cpp:5) upward include of "plugin/Plugin.h": display/', result.stdout)

        # The same form used from the plug-in entry is in order.
        root = self.tree({"forms/Controller.ui": form, "display/Controller.cpp": '#include "display/Controller.h"\n',
                          "plugin/Panel.cpp": '#include "ui_Controller.h"\n'})
        self.assertEqual(self.run_script(root).returncode, 0)

    def test_a_product_source_may_not_include_from_outside_the_product_folders(self):
        result = self.run_script(self.tree({"processing/Wait.cpp": '#include "tests/support/Wait.h"\n'}))
        self.assertEqual(result.returncode, 1)
        self.assertIn('processing/Wait.cpp:1: include of "tests/support/Wait.h" from tests/, which is no product folder', result.stdout)


if __name__ == "__main__":
    unittest.main()

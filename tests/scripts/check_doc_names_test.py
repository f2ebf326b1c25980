#!/usr/bin/env python3
"""Tests of scripts/check-doc-names.py on small trees and documents made for each case."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-doc-names.py")

# A tree whose product sources define types in the ways the check must see: a class whose base
# list or body starts on the next line, a struct, an enum class, a type alias, nested namespaces,
# a class template; beside them only forward declarations, a class in a comment and a class
# outside the product folders, which define nothing.
TREE = {
    "stream/Stream.h": textwrap.dedent("""\
        #pragma once
        namespace Quellmar
        {
            class Data;
            class Stream
                : public Data
            {
            public:
                enum class State : int { Closed };
            };
            struct StreamData { int x; };
            using FakeStreamAlgorithm = Algorithm<Stream>;
        }
        """),
    "network/Server.h": textwrap.dedent("""\
        namespace Quellmar::Network
        {
            template<typename T>
            class WebsocketServer final : public Detail::ListeningServer<T>
            {
            };
            class Forgotten;
            friend class Befriended;
            // class Commented { };
            /* class AlsoCommented { }; */
        }
        """),
    "host/core/ByteBuffer.h": "class ByteBuffer\n{\n};\n",
    "forms/Panel.ui": "<ui/>\n",
    "scripts/run.sh": "#!/bin/sh\n",
    "tests/support/LogCapture.h": "class LogCapture {};\n",
    "docs/formats.md": "# formats\n",
}

# Every way a document names something that exists.
CLEAN_DOC = textwrap.dedent("""\
    # A page

    `stream/Stream.h`, `host/core/` and `forms/*.ui` exist; `scripts/run.sh --fast` runs; so do
    `docs/formats.md`, `"network/Server.h",` and `tests/support/LogCapture.h`.
    `Stream`, `Quellmar::Stream::State`, `StreamData`, `FakeStreamAlgorithm`,
    `Network::WebsocketServer<ByteBuffer>`, `Stream::signalNewData`, `openAsync()`,
    `std::shared_ptr<const StreamData>` and `Stream*` are defined.
    Not code, so not looked up: `ctest -R '^SomeSuite$'`, `"Menu;Some Entry"`, `Quellmar.Plugin`,
    `SignalImpl<true, ...>`, `LAYERS`, ``double `ticks` Unchecked``.

    ```sh
    missing/file.sh MissingClass
    ```
    """)


class CheckDocNames(unittest.TestCase):
    def tree(self, doc, extra=None):
        """A temporary tree: TREE and EXTRA, with DOC as docs/page.md. Returns (root, doc path)."""
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        files = dict(TREE)
        files.update(extra or {})
        files["docs/page.md"] = doc
        for path, text in files.items():
            full = os.path.join(directory.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return directory.name, os.path.join(directory.name, "docs", "page.md")

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)

    def faults(self, result):
        return [line for line in result.stdout.splitlines() if not line.startswith("check-doc-names:")]

    def test_a_document_naming_what_exists_passes(self):
        root, doc = self.tree(CLEAN_DOC)
        result = self.run_script(doc, root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("all found", result.stdout)
        # docs/architecture.md is the default document.
        os.rename(doc, os.path.join(root, "docs", "architecture.md"))
        self.assertEqual(self.run_script(os.path.join(root, "docs", "architecture.md"), root).returncode, 0)

    def test_each_missing_name_fails_with_its_line(self):
        cases = [
            # (document line, reported name, reason fragment)
            ("See `stream/Gone.h`.", "stream/Gone.h", "no file or folder of this path"),
            ("See `display/`.", "display/", "no file or folder of this path"),
            ("Run `scripts/gone.sh --fast`.", "scripts/gone.sh", "no file or folder of this path"),
            ("Read `NOTES.md`.", "NOTES.md", "no file or folder of this path"),
            ("Forms `forms/*.xml`.", "forms/*.xml", "no file or folder matches"),
            ("Run `/usr/bin/python3`.", "/usr/bin/python3", "an absolute path"),
            ("A `GoneClass`.", "GoneClass", "no class, struct, enum, type alias or namespace"),
            ("Forward only: `Forgotten`.", "Forgotten", "no class"),
            ("A friend: `Befriended`.", "Befriended", "no class"),
            ("Comment only: `Commented`, `AlsoCommented`.", "Commented", "no class"),
            ("Tests only: `LogCapture`.", "LogCapture", "no class"),
            ("Qualified: `Network::GoneServer::run`.", "GoneServer", "no class"),
            ("Template argument: `WebsocketServer<GoneBuffer>`.", "GoneBuffer", "no class"),
            ("Pointer: `GoneStream*`.", "GoneStream", "no class"),
        ]
        for line, name, reason in cases:
            with self.subTest(line=line):
                root, doc = self.tree("# A page\n\n" + line + "\n")
                result = self.run_script(doc, root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                faults = self.faults(result)
                self.assertTrue(faults, result.stdout)
                self.assertTrue(faults[0].startswith(f"docs/page.md:3: `{name}`: "), faults[0])
                self.assertIn(reason, faults[0])

    def test_every_fault_is_reported_and_counted(self):
        root, doc = self.tree(CLEAN_DOC + "\n`stream/Gone.h` and `GoneClass`;\n`AlsoGone`\n")
        result = self.run_script(doc, root)
        self.assertEqual(result.returncode, 1)
        lines = [fault.split(": ")[0] + " " + fault.split("`")[1] for fault in self.faults(result)]
        end = len(CLEAN_DOC.splitlines())
        self.assertEqual(lines, [f"docs/page.md:{end + 2} stream/Gone.h", f"docs/page.md:{end + 2} GoneClass",
                                 f"docs/page.md:{end + 3} AlsoGone"])
        self.assertIn("3 name(s)", result.stdout)

    def test_a_missing_document_or_a_tree_without_product_folders_is_a_usage_error(self):
        root, doc = self.tree(CLEAN_DOC)
        self.assertEqual(self.run_script(os.path.join(root, "docs", "none.md"), root).returncode, 2)
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        self.assertEqual(self.run_script(doc, empty.name).returncode, 2)
        self.assertEqual(self.run_script("--list").returncode, 2)


if __name__ == "__main__":
    unittest.main()

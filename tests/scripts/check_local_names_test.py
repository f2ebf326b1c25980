#!/usr/bin/env python3
"""Tests of scripts/check-local-names.py on small sources and groups made for each case."""

import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-local-names.py")

# The script's file name is no module name: load its text as the module "check_local_names".
check_local_names = types.ModuleType("check_local_names")
check_local_names.__file__ = SCRIPT
sys.modules["check_local_names"] = check_local_names
with open(SCRIPT, encoding="utf-8") as script:
    exec(compile(script.read(), SCRIPT, "exec"), check_local_names.__dict__)


def names_of(text):
    """{"namespace::name": kind} of the file-local names of a source."""
    return {"::".join(d.namespace + [d.name]) if d.kind != "macro" else "#" + d.name: d.kind
            for d in check_local_names.local_names(textwrap.dedent(text))}


class LocalNames(unittest.TestCase):
    maxDiff = None

    def test_what_one_file_keeps_to_itself_is_found(self):
        found = names_of("""
            #include "a.h"
            #define LEFT_DEFINED 1
            #define UNDONE(x) x + \\
                1
            #undef UNDONE
            static int counter = 0;
            static void helper(int);
            const int kLimit = 3;
            constexpr auto kRate = 1'000;
            const char* const kName = "a{";
            typedef int Index;
            namespace
            {
                bool waited(const std::shared_future<bool>& future) { return future.get(); }
                template <typename F>
                void guarded(F&& step) { try { step(); } catch (...) { } }
                std::string named(const std::string& name) { return R"x(}{)x" + name; }
                enum Level { Low, High = 2 };
                enum class Mode : int { A, B };
                struct Message { int level; const char* text; };
                const Message kMessages[] = {{1, "}"}, {2, "{"}};
                using Clock = std::chrono::steady_clock;
                void (*hook)(int) = nullptr;
                int first = 1, second = 2;
                class Worker final : public QObject
                {
                public:
                    Worker() : m_a{1}, m_b(2) {}
                    void run() { static int inner = 0; auto lambda = [] { int hidden; }; }
                    int m_a, m_b;
                };
                namespace net = boost::asio;
            }
            namespace Quellmar::IGTL
            {
                namespace
                {
                    constexpr int failedSendLimit = 10;
                }
                struct Writer { };
                using Detail::kCategory;
            }
            """)
        self.assertEqual(found, {
            "#LEFT_DEFINED": "macro",
            "counter": "variable", "helper": "function", "kLimit": "variable", "kRate": "variable",
            "kName": "variable", "Index": "type alias",
            "waited": "function", "guarded": "function", "named": "function",
            "Level": "enum", "Low": "enumerator", "High": "enumerator", "Mode": "enum",
            "Message": "struct", "kMessages": "variable", "Clock": "type alias", "hook": "variable",
            "first": "variable", "second": "variable", "Worker": "class", "net": "namespace alias",
            "Quellmar::IGTL::failedSendLimit": "variable", "Quellmar::IGTL::Writer": "struct",
            "Quellmar::IGTL::kCategory": "using-declaration",
        })

    def test_what_other_files_may_share_is_not_counted(self):
        found = names_of("""
            #include "recording/StreamRecorderAlgorithm.h"
            // static int inComment = 0; namespace { void commented(); }
            /* namespace { void blockComment(); } */
            const char* kPointer = "namespace { void inString(); }";
            Value* g_value = make<Value, Other>(1), *g_other = nullptr;
            extern const int kDeclared;
            inline constexpr int kShared = 1;
            int exported = 2;
            void publicFunction(int);
            using namespace Quellmar;
            namespace Quellmar
            {
                struct StreamRecorderAlgorithm::TrimTarget { std::mutex mutex; };
                class Forward;
                StreamRecorderAlgorithm::StreamRecorderAlgorithm(std::vector<Stream*> s)
                    : m_exporter{std::make_unique<BackgroundExporter>()}, m_count(0)
                {
                    static int localStatic = 0;
                    struct Local { };
                }
                StreamRecorderAlgorithm::~StreamRecorderAlgorithm() = default;
                bool operator==(const Forward&, const Forward&);
                template <> struct hash<Forward> { };
                void StreamRecorderAlgorithm::stop() { const auto inner = 1; }
                QLM_RECORDER_SETTING(bool, saveToFile, m_saveToFile)
                QLM_RECORDER_SETTING(bool, saveAsDicom, m_saveAsDicom)
            }
            TEST(Suite, Case)
            {
                static int inTest = 0;
            }
            TEST_F(Fixture, Case) { }
            INSTANTIATE_TEST_SUITE_P(All, Fixture, ::testing::Values(1, 2));
            int main(int argc, char** argv) { return 0; }
            """)
        self.assertEqual(found, {})


class Clashes(unittest.TestCase):
    def clashes(self, files):
        texts = {path: textwrap.dedent(text) for path, text in files.items()}
        return check_local_names.clashes(sorted(texts), texts.__getitem__)

    def test_a_name_two_files_declare_in_one_namespace_clashes(self):
        cases = [
            # (first file, second file, name): the forms this code base has met or could
            ("namespace Quellmar { namespace { bool waited(int) { return true; } } }",
             "namespace Quellmar { namespace { bool waited(int) { return false; } } }", "waited"),
            # Overloads too: in one batch the better match may take the other file's calls.
            ("namespace { QColor colorOf(const Eigen::Vector3d& rgb, double f = 1.0); }",
             "namespace { QColor colorOf(const Eigen::Vector4f& c); }", "colorOf"),
            ("namespace Quellmar { static double nowMs() { return 0; } }",
             "namespace Quellmar { namespace { double nowMs() { return 1; } } }", "nowMs"),
            ("namespace Quellmar { const char* const kCategory = \"A\"; }",
             "namespace Quellmar { constexpr const char* kCategory = \"B\"; }", "kCategory"),
            ("namespace { class Owner : public Data { }; }",
             "namespace { class Owner : public Configurable { }; }", "Owner"),
            ("namespace Quellmar { class Decoder { }; }",
             "namespace Quellmar { namespace { struct Decoder; } }", "Decoder"),
            ("namespace { using S = Stream::State; }", "namespace { using S = Stream; }", "S"),
            ("namespace { enum Kind { Image, Tracking }; }", "namespace { constexpr int Image = 1; }", "Image"),
            ("#define QLM_CHECK(x) x\n", "#define QLM_CHECK(x) (x)\n", "QLM_CHECK"),
        ]
        for first, second, name in cases:
            with self.subTest(name=name):
                faults = self.clashes({"a/First.cpp": first, "b/Second.cpp": second})
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith("a/First.cpp:"), faults[0])
                self.assertIn(f"`{name}`", faults[0])
                self.assertIn("b/Second.cpp:", faults[0])

    def test_names_that_cannot_meet_or_mean_the_same_pass(self):
        cases = [
            # Different namespaces: the inner one hides the outer in its own files.
            ("namespace Quellmar { namespace { bool refuse(); } }",
             "namespace Quellmar::IGTL { namespace { bool refuse(); } }"),
            # Repeated aliases and using-declarations of one target redeclare the same thing.
            ("namespace { using State = Stream::State; }", "namespace { using State = Stream::State; }"),
            ("namespace Quellmar { using Detail::kCategory; }", "namespace Quellmar { using Detail::kCategory; }"),
            ("using Quellmar::IGTL::Device;", "using IGTL::Device;"),
            ("namespace fs = std::filesystem;", "namespace fs = std::filesystem;"),
            # Undone at the end of the file.
            ("#define QLM_SETTING(x) x\n#undef QLM_SETTING\n", "#define QLM_SETTING(x) x\n#undef QLM_SETTING\n"),
            # Declared and defined in one file.
            ("namespace { void helper(); void helper() { } void helper(int) { } }", "void helper();"),
        ]
        for first, second in cases:
            with self.subTest(first=first):
                self.assertEqual(self.clashes({"a/First.cpp": first, "b/Second.cpp": second}), [])


class Script(unittest.TestCase):
    def tree(self, files, groups):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        for path, text in files.items():
            full = os.path.join(directory.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        groups_file = os.path.join(directory.name, "build", "batch-groups.txt")
        os.makedirs(os.path.dirname(groups_file))
        with open(groups_file, "w") as f:
            for group, paths in groups.items():
                for path in paths:
                    f.write(f"{group}\t{path}\n")
        return directory.name, groups_file

    def run_script(self, root, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", root, *args], capture_output=True, text=True, timeout=60)

    def test_groups_are_checked_each_on_its_own(self):
        files = {
            "stream/SubstreamWrapper.cpp": "namespace Quellmar { namespace { bool waited(int); } }\n",
            "recording/PlaybackAlgorithm.cpp": "namespace Quellmar {\nnamespace {\nbool waited(int);\n}\n}\n",
            "host/io/Exporter.cpp": "namespace Quellmar { namespace { bool waited(int); } }\n",
            "tests/stream/WrapperTest.cpp": "namespace { void bringTo(); }\n",
            "tests/recording/PlaybackTest.cpp": "namespace { void bringTo(); }\n",
        }
        root, groups = self.tree(files, {
            "QuellmarStream": ["recording/PlaybackAlgorithm.cpp", "stream/SubstreamWrapper.cpp"],
            "QuellmarHost": ["host/io/Exporter.cpp"],
            "test_stream": ["tests/stream/WrapperTest.cpp"],
            "test_recording": ["tests/recording/PlaybackTest.cpp"],
        })
        result = self.run_script(root, groups)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        faults = [line for line in result.stdout.splitlines() if not line.startswith("check-local-names:")]
        self.assertEqual(len(faults), 1, result.stdout)
        self.assertTrue(faults[0].startswith("recording/PlaybackAlgorithm.cpp:3: file-local function `waited` (in namespace Quellmar)"), faults[0])
        self.assertIn("stream/SubstreamWrapper.cpp:1 (function)", faults[0])
        self.assertIn("(group QuellmarStream)", faults[0])

        os.remove(os.path.join(root, "stream/SubstreamWrapper.cpp"))
        result = self.run_script(root, groups)
        self.assertEqual(result.returncode, 1)
        self.assertIn("stream/SubstreamWrapper.cpp: listed in group QuellmarStream but missing", result.stdout)

        with open(os.path.join(root, "stream/SubstreamWrapper.cpp"), "w") as f:
            f.write("namespace Quellmar { namespace { bool waitedForStep(int); } }\n")
        result = self.run_script(root, groups)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("5 batched sources in 4 groups, no file-local name declared twice", result.stdout)

    def test_files_given_on_the_command_line_form_one_group(self):
        root, _ = self.tree({"a/One.cpp": "static int shared;\n", "b/Two.cpp": "static int shared;\n"}, {})
        result = self.run_script(root, "--group", "a/One.cpp", "b/Two.cpp")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("a/One.cpp:1: file-local variable `shared` (in the global namespace) is also declared in b/Two.cpp:1", result.stdout)
        self.assertEqual(self.run_script(root).returncode, 2)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Checks that every file and class a document names in backticks exists.

Usage: check-doc-names.py [DOC [ROOT]]

DOC defaults to docs/architecture.md, ROOT to the checkout this script lies in. Fenced code
blocks are left out; every inline code span is read as follows:

- each word of it that contains "/" or ends in .h, .cpp, .py, .sh, .json or .md (quotes and
  trailing punctuation taken off, options starting with "-" left alone) is a path relative to
  ROOT and must name a file or folder there; a word with * or ? must match at least one; an
  absolute path is refused (the document names files of the repository);
- a span that is code (only identifiers, "::", template brackets, commas, parentheses, "*", "&"
  and spaces) names a type with each CamelCase identifier in it (an upper-case first letter and
  a lower-case letter somewhere: `Stream`, `IGTL::Connection`, `SignalImpl<true, StreamData>`;
  lower-case identifiers such as members and functions are not looked up). Each must be defined
  in a source of the product folders (those of scripts/check-layers.py): a class, struct, union
  or enum with its body (a forward declaration does not count), a type alias (`using NAME =`),
  or a namespace.

Prints every name not found as DOC:LINE: ... and exits 1 when there is one; exits 0 otherwise;
2 for a missing document or a ROOT without product folders. Needs nothing but the Python
standard library.
"""

import glob
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The product folders are those of the layer check, so both scripts agree on them.
_spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check-layers.py"))
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

PRODUCT_FOLDERS = sorted(set(check_layers.LAYER_OF) | set(check_layers.ATTACHED))
SOURCE_SUFFIXES = check_layers.SOURCE_SUFFIXES
PATH_SUFFIXES = (".h", ".cpp", ".py", ".sh", ".json", ".md")

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)")
CODE_LIKE = re.compile(r"^[A-Za-z_][\w:<>,*&() ]*$")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CAMEL_CASE = re.compile(r"^[A-Z]\w*[a-z]\w*$")

# Definitions in C++ sources. A class, struct, union or enum counts only with its body (or its
# base list), so forward declarations and friend declarations name nothing.
TYPE_DEFINITION = re.compile(
    r"\b(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+"
    r"(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?"
    r"([A-Za-z_]\w*)\s*(?:final\s*)?(?=\{|:(?!:))")
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=")
NAMESPACE = re.compile(r"\bnamespace\s+((?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*)\s*\{")
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
LINE_COMMENT = re.compile(r"//[^\n]*")


def strip_comments(text):
    return LINE_COMMENT.sub("", BLOCK_COMMENT.sub(" ", text))


def declared_names(root):
    """Every type and namespace name defined in the sources of the product folders."""
    names = set()
    for folder in PRODUCT_FOLDERS:
        for directory, subdirs, files in os.walk(os.path.join(root, folder)):
            subdirs.sort()
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                    text = strip_comments(f.read())
                names.update(TYPE_DEFINITION.findall(text))
                names.update(ALIAS.findall(text))
                for qualified in NAMESPACE.findall(text):
                    names.update(part.strip() for part in qualified.split("::"))
    return names


def code_spans(text):
    """(line number, span text) of every inline code span outside fenced blocks."""
    spans = []
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            if fenced is None:
                fenced = fence.group(1)
            elif fence.group(1) == fenced:
                fenced = None
            continue
        if fenced is not None:
            continue
        for match in CODE_SPAN.finditer(line):
            spans.append((number, match.group(2).strip()))
    return spans


def path_words(span):
    """The words of a span that name paths."""
    found = []
    for word in span.split():
        word = word.strip("\"'()[],;:")
        if not word or word.startswith("-"):
            continue
        if "/" in word or word.endswith(PATH_SUFFIXES):
            found.append(word)
    return found


def type_names(span):
    """The CamelCase identifiers of a span that is code; none for any other span."""
    if "/" in span or not CODE_LIKE.match(span):
        return []
    return [name for name in IDENTIFIER.findall(span) if CAMEL_CASE.match(name)]


def path_fault(root, path):
    if path.startswith("/") or path.startswith("~"):
        return "an absolute path: name files of the repository relative to its root"
    full = os.path.join(root, path)
    if any(c in path for c in "*?"):
        return None if glob.glob(full) else "no file or folder matches this pattern"
    return None if os.path.exists(full) else "no file or folder of this path"


def check(doc, root):
    """Returns (faults, paths checked, type names checked)."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    declared = declared_names(root)
    shown = os.path.relpath(doc, root) if os.path.abspath(doc).startswith(os.path.abspath(root) + os.sep) else doc
    faults = []
    paths = set()
    types = set()
    for number, span in code_spans(text):
        for path in path_words(span):
            paths.add(path)
            fault = path_fault(root, path)
            if fault:
                faults.append(f"{shown}:{number}: `{path}`: {fault}")
        for name in type_names(span):
            types.add(name)
            if name not in declared:
                faults.append(f"{shown}:{number}: `{name}`: no class, struct, enum, type alias or namespace of this "
                              f"name is defined in the product folders ({', '.join(f + '/' for f in PRODUCT_FOLDERS)})")
    return faults, paths, types


def main(argv):
    if any(a.startswith("-") for a in argv) or len(argv) > 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(HERE, ".."))
    doc = argv[0] if argv else os.path.join(root, "docs", "architecture.md")
    if not os.path.isfile(doc):
        print(f"check-doc-names: {doc} does not exist", file=sys.stderr)
        return 2
    if not any(os.path.isdir(os.path.join(root, f)) for f in check_layers.LAYER_OF):
        print(f"check-doc-names: {root} holds none of the product folders", file=sys.stderr)
        return 2
    faults, paths, types = check(doc, root)
    if faults:
        for fault in faults:
            print(fault)
        print(f"check-doc-names: {len(faults)} name(s) in {doc} not found")
        return 1
    print(f"check-doc-names: {len(paths)} paths and {len(types)} type names in {doc}, all found")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

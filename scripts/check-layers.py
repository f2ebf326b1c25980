#!/usr/bin/env python3
"""Checks the include lines of the product folders against the layer order.

Usage: check-layers.py [--list] [ROOT]

A source may include headers of its own folder and of the layers below its own, never of a layer
above it (an upward include) and never of another folder of its own layer (a sideways include),
unless that pair of sibling folders is listed in ALLOWED_SIBLINGS. Forms (forms/*.ui) belong to
the folders whose sources include their generated header (ui_NAME.h): the custom-widget headers a
form names are checked as includes of those sources. forms/ and resources/ are no layer of their
own. A product source may include nothing from the other folders of the tree (tests/, bench/,
fuzz/, ...).

Prints every fault as FILE:LINE: ... and exits 1 when there is one; exits 0 otherwise. --list also
prints every pair of folders that an include connects, with the number of includes.
Needs nothing but the Python standard library.
"""

import os
import re
import sys

# Top to bottom.
LAYERS = [
    ("demo host and plug-in entry", ("app", "plugin")),
    ("display and recording", ("display", "recording")),
    ("OpenIGTLink, video and simulated sources", ("igtl", "video", "simulated")),
    ("processing", ("processing",)),
    ("network and stream core", ("network", "stream")),
    ("host", ("host",)),
]

# Folders that belong with the folders using them.
ATTACHED = ("forms", "resources")

# Sibling folders of one layer whose includes are allowed, as (including, included) pairs, each
# with the reason. None today: the sibling folders of each layer are independent of each other.
ALLOWED_SIBLINGS = {}

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inl", ".ipp", ".tpp")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FORM_HEADER = re.compile(r"<header[^>]*>\s*([^<\s]+)\s*</header>")
FORM_INCLUDE = re.compile(r"^ui_(.+)\.h$")


def layer_table():
    table = {}
    for index, (name, folders) in enumerate(LAYERS):
        for folder in folders:
            table[folder] = (index, name, folders)
    return table


LAYER_OF = layer_table()


def describe(folder):
    index, name, folders = LAYER_OF[folder]
    return f"{folder}/ (layer {index + 1} of {len(LAYERS)}, {name}: {', '.join(f + '/' for f in folders)})"


def top_folder(relpath):
    return relpath.replace(os.sep, "/").split("/", 1)[0]


def resolve(root, source_rel, bracket, target):
    """The path of an included header relative to ROOT, or None for a header from outside the tree.

    Quoted includes are looked up beside the including file first, as the compiler does; a path
    starting with ./ or ../ is taken as relative to it even when the file is missing. Otherwise the
    include is relative to the source root (the only include directory of the product folders),
    recognised by its first folder; system and third-party headers are left alone.
    """
    if bracket == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(source_rel), target))
        explicit = target.startswith("./") or target.startswith("../")
        if explicit or os.path.isfile(os.path.join(root, beside)):
            if beside == ".." or beside.startswith(".." + os.sep):
                return None
            return beside.replace(os.sep, "/")
    first = target.split("/", 1)[0]
    if "/" in target and (first in LAYER_OF or first in ATTACHED or os.path.isdir(os.path.join(root, first))):
        return os.path.normpath(target).replace(os.sep, "/")
    return None


def rule_fault(source_folder, included_folder, included, allowed):
    """The text of the fault when SOURCE_FOLDER may not include INCLUDED, or None."""
    if included_folder == source_folder or included_folder in ATTACHED:
        return None
    if included_folder not in LAYER_OF:
        return (f"include of \"{included}\" from {included_folder}/, which is no product folder: "
                f"{source_folder}/ may include only product folders")
    source_index = LAYER_OF[source_folder][0]
    included_index = LAYER_OF[included_folder][0]
    if included_index < source_index:
        return (f"upward include of \"{included}\": {describe(source_folder)} may not include "
                f"{describe(included_folder)}, a layer above it")
    if included_index == source_index and (source_folder, included_folder) not in allowed:
        return (f"sideways include of \"{included}\": {source_folder}/ and {included_folder}/ are sibling "
                f"folders of one layer ({LAYERS[source_index][0]}); move what both need to a layer "
                f"below, or list the pair in ALLOWED_SIBLINGS of scripts/check-layers.py with the reason")
    return None


def product_sources(root):
    for folder in sorted(LAYER_OF):
        base = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(base):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def form_headers(root, form_name):
    """The custom-widget headers (line number, header) of forms/FORM_NAME.ui, or None when absent."""
    path = os.path.join(root, "forms", form_name + ".ui")
    if not os.path.isfile(path):
        return None
    found = []
    for number, line in enumerate(read_lines(path), 1):
        for match in FORM_HEADER.finditer(line):
            found.append((number, match.group(1)))
    return found


def check(root, allowed=None):
    """Returns (faults, edges): the fault lines, and {(from folder, to folder): count}.

    ALLOWED: the allowed sibling pairs (ALLOWED_SIBLINGS when None).
    """
    allowed = ALLOWED_SIBLINGS if allowed is None else allowed
    faults = []
    edges = {}
    for source in product_sources(root):
        folder = top_folder(source)
        for number, line in enumerate(read_lines(os.path.join(root, source)), 1):
            match = INCLUDE_LINE.match(line)
            if not match:
                continue
            bracket, target = match.groups()
            form = FORM_INCLUDE.match(os.path.basename(target))
            if form and "/" not in target:
                headers = form_headers(root, form.group(1))
                for form_line, header in headers or []:
                    included = resolve(root, "forms/" + form.group(1) + ".ui", "<", header)
                    if included is None:
                        continue
                    to = top_folder(included)
                    edges[(folder, to)] = edges.get((folder, to), 0) + 1
                    fault = rule_fault(folder, to, included, allowed)
                    if fault:
                        faults.append(f"forms/{form.group(1)}.ui:{form_line}: (the form of {source}:{number}) {fault}")
                continue
            included = resolve(root, source, bracket, target)
            if included is None:
                continue
            to = top_folder(included)
            edges[(folder, to)] = edges.get((folder, to), 0) + 1
            fault = rule_fault(folder, to, included, allowed)
            if fault:
                faults.append(f"{source}:{number}: {fault}")
    return faults, edges


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    options = [a for a in argv if a.startswith("--")]
    unknown = [o for o in options if o != "--list"]
    if unknown or len(args) > 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    missing = [f for f in LAYER_OF if not os.path.isdir(os.path.join(root, f))]
    if len(missing) == len(LAYER_OF):
        print(f"check-layers: {root} holds none of the product folders", file=sys.stderr)
        return 2

    faults, edges = check(root)
    if "--list" in options:
        for (source, to), count in sorted(edges.items(), key=lambda e: (LAYER_OF[e[0][0]][0], e[0])):
            if source != to:
                print(f"{source}/ -> {to}/: {count}")
    order = " > ".join(", ".join(f + "/" for f in folders) for _, folders in LAYERS)
    if faults:
        for fault in faults:
            print(fault)
        print(f"check-layers: {len(faults)} include(s) against the layer order (top to bottom: {order})")
        return 1
    crossing = sum(c for (s, t), c in edges.items() if s != t)
    allowed = ", ".join(f"{a}/ -> {b}/" for a, b in sorted(ALLOWED_SIBLINGS)) or "none"
    print(f"check-layers: {crossing} includes between product folders, all downward "
          f"(sibling includes allowed: {allowed}; layers top to bottom: {order})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

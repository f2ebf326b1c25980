#!/usr/bin/env python3
"""Finds file-local names that two sources of one batched library define.

Usage: check-local-names.py [--root ROOT] GROUPS_FILE
       check-local-names.py [--root ROOT] --group FILE...

The libraries and test folders compile their sources in batches: a generated source includes a
few neighbouring .cpp files, which then form one translation unit (see quellmar_batch_sources in
cmake/QuellmarHelpers.cmake). Names that are local to a source file meet the names of the other
files of its batch there, and which files share a batch changes whenever a file is added or
removed. So every file-local name must be unique within its library (one group), not only within
its batch of today. File-local here means what one .cpp file declares at namespace scope and what
later files of a batch would see:
  - every name declared in an anonymous namespace (functions, variables, types, aliases,
    enumerators of unscoped enums);
  - static functions and variables, and const or constexpr variables (internal linkage);
  - classes, structs, unions and enums defined in a named namespace of the .cpp file;
  - type aliases, using-declarations and namespace aliases (two files may repeat one with the same
    target: that is the same declaration);
  - macros still defined at the end of the file.
Two such names clash when they are declared in the same named namespace (anonymous namespaces
left out of the path, as the compiler merges them in one translation unit). Overloads count as
one name too: in one batch, another file's overload that matches a call better takes it silently.
Not covered: using-directives (using namespace) at namespace scope, which also reach the later
files of a batch, and names that clash only with a declaration in another file's headers.

GROUPS_FILE has one line per batched source: the group (the library or test folder), a tab, and
the path relative to ROOT (default: the parent folder of this script). The build writes it as
batch-groups.txt in its build folder. With --group, the files given form one group.

Prints every clash as FILE:LINE: ... and exits 1 when there is one; exits 0 otherwise.
Needs nothing but the Python standard library. The reader is no C++ parser: it knows the
declarations this code base writes at namespace scope, and skips the bodies of functions and
classes.
"""

import bisect
import os
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "char16_t", "char32_t",
    "char8_t", "class", "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "nullptr", "operator", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "final", "override",
}
CLASS_KEYS = {"class", "struct", "union"}
PAREN_SPECIFIERS = {"decltype", "alignas", "__attribute__", "__declspec", "typeof", "__typeof__", "noexcept"}
MACRO_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")


TOKEN = re.compile(r"""\s*(?:
    (?P<directive>\#(?:[^\n\\]|\\(?:\r?\n)?)*)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)")
  | (?P<str>(?:u8|u|U|L)?(?:"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?))
  | (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.]|'(?=\w)|(?<=[eEpP])[+-])*)
  | (?P<punct>::|->|\.\.\.|\S)
)""", re.VERBOSE | re.DOTALL)
DEFINE = re.compile(r"#\s*(define|undef)\s+([A-Za-z_]\w*)")


class Tokens:
    """The tokens of a source without comments and preprocessor lines (string literals stand as
    '""'), and the macros it leaves defined ({name: offset})."""

    def __init__(self, text):
        self.kinds = []
        self.texts = []
        self.offsets = []
        self.macros = {}
        self.newlines = [m.start() for m in re.finditer("\n", text)]
        kinds, texts, offsets = self.kinds, self.texts, self.offsets
        for m in TOKEN.finditer(text):
            kind = m.lastgroup
            if kind == "id" or kind == "punct" or kind == "num":
                kinds.append(kind)
                texts.append(m.group(kind))
                offsets.append(m.start(kind))
            elif kind == "directive":
                directive = DEFINE.match(m.group(kind))
                if directive:
                    if directive.group(1) == "define":
                        self.macros[directive.group(2)] = m.start(kind)
                    else:
                        self.macros.pop(directive.group(2), None)
            elif kind != "comment" and kind is not None:
                kinds.append("str")
                texts.append('""')
                offsets.append(m.start())

    def line_at(self, offset):
        return bisect.bisect_left(self.newlines, offset) + 1


class Declared:
    """One file-local name: where, in which named namespace, of which kind, and for aliases and
    using-declarations the text they stand for."""

    __slots__ = ("name", "namespace", "kind", "line", "target")

    def __init__(self, name, namespace, kind, line, target=None):
        self.name = name
        self.namespace = namespace
        self.kind = kind
        self.line = line
        self.target = target


class Reader:
    def __init__(self, tokens):
        self.tokens = tokens
        self.kinds = tokens.kinds
        self.texts = tokens.texts
        self.n = len(tokens.texts)
        self.found = []

    def text(self, i):
        return self.texts[i] if i < self.n else ""

    def kind(self, i):
        return self.kinds[i] if i < self.n else ""

    def line(self, i):
        return self.tokens.line_at(self.tokens.offsets[min(i, self.n - 1)]) if self.n else 0

    def skip_balanced(self, i):
        """From an opening bracket at i to just past its partner (nested brackets of all kinds)."""
        pairs = {"(": ")", "[": "]", "{": "}"}
        texts = self.texts
        stack = [pairs[texts[i]]]
        i += 1
        while i < self.n and stack:
            s = texts[i]
            if len(s) == 1:
                if s in pairs:
                    stack.append(pairs[s])
                elif s == stack[-1]:
                    stack.pop()
            i += 1
        return i

    def skip_angles(self, i):
        """From '<' at i to just past its '>' (brackets inside skipped whole)."""
        depth = 0
        while i < self.n:
            s = self.texts[i]
            if s == "<":
                depth += 1
            elif s == ">":
                depth -= 1
                if depth == 0:
                    return i + 1
            elif s in "([{":
                i = self.skip_balanced(i)
                continue
            elif s in (";", "{", "}"):
                return i
            i += 1
        return i

    def add(self, name, namespace, kind, line, target=None):
        if name and name not in KEYWORDS:
            self.found.append(Declared(name, namespace, kind, line, target))

    # A sequence of declarations up to the '}' that closes the scope (or the end).
    def scope(self, i, namespace, anonymous):
        while i < self.n and self.text(i) != "}":
            i = max(self.declaration(i, namespace, anonymous), i + 1)
        return i + 1

    def declaration(self, i, namespace, anonymous):
        s = self.text(i)
        if s == ";":
            return i + 1
        if s == "{":
            return self.skip_balanced(i)
        if s == "namespace" or (s == "inline" and self.text(i + 1) == "namespace"):
            return self.namespace_declaration(i + (1 if s == "namespace" else 2), namespace, anonymous)
        if s == "extern" and i + 1 < self.n and self.kind(i + 1) == "str":
            if self.text(i + 2) == "{":
                return self.scope(i + 3, namespace, anonymous)
            return self.declaration(i + 2, namespace, anonymous)
        if s == "using":
            return self.using_declaration(i + 1, namespace, anonymous)
        if s in ("static_assert",) or (self.kind(i) == "id" and MACRO_NAME.match(s) and self.text(i + 1) == "("):
            # A macro invocation (TEST(...) { ... }, Q_DECLARE_METATYPE(...)) or an assertion.
            j = self.skip_balanced(i + 1)
            if self.text(j) == ";":
                return j + 1
            if self.text(j) == "{":
                return self.skip_balanced(j)
            return j
        return self.simple_declaration(i, namespace, anonymous)

    def namespace_declaration(self, i, namespace, anonymous):
        parts = []
        while i < self.n and self.text(i) not in ("{", "=", ";"):
            if self.kind(i) == "id" and self.text(i) != "inline":
                parts.append(self.text(i))
            i += 1
        if self.text(i) == "=":
            name = parts[0] if parts else ""
            end = i + 1
            while end < self.n and self.text(end) != ";":
                end += 1
            target = "".join(self.text(k) for k in range(i + 1, end))
            self.add(name, namespace, "namespace alias", self.line(i), target)
            return end + 1
        if self.text(i) != "{":
            return i + 1
        inner = namespace + parts
        return self.scope(i + 1, inner, anonymous or not parts)

    def using_declaration(self, i, namespace, anonymous):
        line = self.line(i - 1)
        end = i
        while end < self.n and self.text(end) != ";":
            if self.text(end) in "([{":
                end = self.skip_balanced(end)
                continue
            end += 1
        words = [self.text(k) for k in range(i, end)]
        if words[:1] == ["namespace"]:
            return end + 1   # a using-directive names nothing of its own
        if len(words) >= 2 and words[1] == "=" and self.kind(i) == "id":
            self.add(words[0], namespace, "type alias", line, "".join(words[2:]))
        elif words and self.kind(end - 1) == "id":
            self.add(words[-1], namespace, "using-declaration", line, "".join(w for w in words if w != "typename"))
        return end + 1

    def simple_declaration(self, i, namespace, anonymous):
        start = i
        # Leading attributes and template headers.
        while True:
            if self.text(i) == "[" and self.text(i + 1) == "[":
                i = self.skip_balanced(i)
            elif self.text(i) == "template" and self.text(i + 1) == "<":
                i = self.skip_angles(i + 1)
            elif self.text(i) == "template":
                i += 1   # explicit instantiation
            else:
                break
        specifiers = set()
        k = i
        while k < self.n and self.text(k) in ("static", "inline", "constexpr", "const", "extern", "typedef",
                                              "thread_local", "volatile", "mutable", "constinit", "consteval"):
            specifiers.add(self.text(k))
            k += 1
        if self.text(k) in CLASS_KEYS or self.text(k) == "enum":
            return self.class_declaration(k, namespace, anonymous, specifiers)
        # The declarator: the last identifier before the first '(', '=', '[', '{', ';' or ','
        # outside template arguments.
        name = None
        name_line = self.line(i) if i < self.n else 0
        qualified = False
        is_function = False
        top_const = False
        saw_pointer = False
        j = i
        while j < self.n:
            s = self.text(j)
            kind = self.kind(j)
            if s == "<":
                j = self.skip_angles(j)
                continue
            if kind == "id" and s in PAREN_SPECIFIERS and self.text(j + 1) == "(":
                j = self.skip_balanced(j + 1)
                continue
            if s == "[" and self.text(j + 1) == "[":
                j = self.skip_balanced(j)
                continue
            if s == "(":
                if self.text(j + 1) in ("*", "&") and j > i:
                    # A pointer to a function (or array): void (*name)(...)
                    k = j + 1
                    while k < self.n and self.text(k) in ("*", "&", "const"):
                        k += 1
                    if self.kind(k) == "id":
                        name, name_line = self.text(k), self.line(k)
                        qualified = False
                    is_function = False
                    j = self.skip_balanced(j)
                    break
                is_function = True
                break
            if s in ("=", "[", "{", ";", ",", ":") or s == "}":
                break
            if s in ("*", "&", "&&"):
                saw_pointer = True
                top_const = False
            elif s == "const" or s == "constexpr":
                top_const = True
            if kind == "id" and s not in KEYWORDS:
                before = j - 2 if j > 0 and self.text(j - 1) == "~" else j - 1
                qualified = before >= 0 and self.text(before) == "::"
                name, name_line = s, self.line(j)
            elif s == "operator":
                name = None
                qualified = True   # an operator: never a name of its own
                j += 1
                while j < self.n and self.text(j) not in ("(",):
                    j += 1
                is_function = True
                break
            j += 1
        end = self.declaration_end(j, is_function)
        if name is None or qualified:
            return end
        if is_function:
            local = anonymous or "static" in specifiers
            kind = "function"
        else:
            internal = ("constexpr" in specifiers or top_const or ("const" in specifiers and not saw_pointer))
            local = anonymous or "static" in specifiers or (internal and "extern" not in specifiers and "inline" not in specifiers)
            kind = "type alias" if "typedef" in specifiers else "variable"
            if "typedef" in specifiers:
                local = True
        if local:
            target = None
            if kind == "type alias":
                target = "".join(self.text(k) for k in range(start, j) if self.text(k) != name)
            self.add(name, namespace, kind, name_line, target)
            if not is_function and self.text(j) != ";":
                # Further declarators of the same declaration: int a = 1, b = 2;
                self.more_declarators(j, end, namespace, kind)
        return end

    def more_declarators(self, j, end, namespace, kind):
        k = j
        while k < end:
            s = self.text(k)
            if s in "([{":
                k = self.skip_balanced(k)
                continue
            if s == "<" and kind != "variable":
                k = self.skip_angles(k)
                continue
            if s == "," and k + 1 < end:
                m = k + 1
                while m < end and self.text(m) in ("*", "&", "const"):
                    m += 1
                # A declarator is a name followed by its initializer or the end; anything else
                # is a comma of an initializer (f<A, B>(x)).
                if self.kind(m) == "id" and self.text(m + 1) in ("=", ";", ",", "[", "{", "("):
                    self.add(self.text(m), namespace, kind, self.line(m))
            k += 1

    def declaration_end(self, j, is_function):
        """Index just past the declaration whose head stopped at j."""
        saw_equal = False
        in_initializers = False
        previous = None
        while j < self.n:
            s = self.text(j)
            if self.kind(j) == "punct":
                if s == ";":
                    return j + 1
                if s == "}":
                    return j   # the scope ends: a declaration without its ';'
                if s == "=":
                    saw_equal = True
                elif s == ":" and is_function and not saw_equal:
                    in_initializers = True   # a constructor's member initializers
                elif s == "{":
                    if is_function and not saw_equal:
                        initializer = in_initializers and previous is not None and (
                            self.kinds[previous] == "id" or self.texts[previous] == ">")
                        if not initializer:
                            return self.skip_balanced(j)   # the body
                    j = self.skip_balanced(j)
                    previous = j - 1
                    continue
                elif s in "([":
                    j = self.skip_balanced(j)
                    previous = j - 1
                    continue
            previous = j
            j += 1
        return j

    def class_declaration(self, k, namespace, anonymous, specifiers):
        key = self.text(k)
        line = self.line(k)
        j = k + 1
        scoped = False
        if key == "enum" and self.text(j) in ("class", "struct"):
            scoped = True
            j += 1
        while j < self.n and (self.text(j) in ("alignas", "__attribute__") or (self.text(j) == "[" and self.text(j + 1) == "[")):
            j = self.skip_balanced(j + 1 if self.text(j) != "[" else j)
        name = None
        qualified = False
        while j < self.n and (self.kind(j) == "id" or self.text(j) == "::") and self.text(j) not in ("final",):
            if self.kind(j) == "id":
                qualified = qualified or (j > k + 1 and self.text(j - 1) == "::")
                name, line = self.text(j), self.line(j)
            j += 1
        if self.text(j) == "<":
            j = self.skip_angles(j)   # a specialisation: never a name of its own
            qualified = True
        if self.text(j) == "final":
            j += 1
        if self.text(j) in ("{", ":", ";"):
            # A definition (or declaration) of the type itself.
            while j < self.n and self.text(j) not in ("{", ";"):
                if self.text(j) == "<":
                    j = self.skip_angles(j)
                    continue
                if self.text(j) in "([":
                    j = self.skip_balanced(j)
                    continue
                j += 1
            defined = self.text(j) == "{"
            if name and not qualified and (defined or anonymous):
                self.add(name, namespace, "enum" if key == "enum" else key, line)
            if defined:
                if key == "enum" and not scoped:
                    self.enumerators(j, namespace, anonymous)
                j = self.skip_balanced(j)
            # Declarators after the body: struct X { } x;
            end = self.declaration_end(j, False)
            return end
        # An elaborated type in a declaration: struct tm value; a function returning one.
        return self.simple_declaration_after_type(j, namespace, anonymous, specifiers)

    def simple_declaration_after_type(self, j, namespace, anonymous, specifiers):
        name = None
        line = 0
        is_function = False
        while j < self.n and self.text(j) not in ("=", ";", "{", "(", "[", ","):
            if self.kind(j) == "id" and self.text(j) not in KEYWORDS:
                name, line = self.text(j), self.line(j)
            j += 1
        is_function = self.text(j) == "("
        end = self.declaration_end(j, is_function)
        if name and (anonymous or "static" in specifiers):
            self.add(name, namespace, "function" if is_function else "variable", line)
        return end

    def enumerators(self, j, namespace, anonymous):
        """The enumerators of an unscoped enum whose body opens at j: names of the enclosing
        namespace, as local to this file as the enum itself."""
        end = self.skip_balanced(j) - 1
        k = j + 1
        expect_name = True
        while k < end:
            s = self.text(k)
            if expect_name and self.kind(k) == "id":
                self.add(s, namespace, "enumerator", self.line(k))
                expect_name = False
            elif s in "([{":
                k = self.skip_balanced(k)
                continue
            elif s == ",":
                expect_name = True
            k += 1


def local_names(text):
    """The file-local names of one source: [Declared] (macros with kind "macro")."""
    tokens = Tokens(text)
    reader = Reader(tokens)
    i = 0
    while i < reader.n:
        i = reader.scope(i, [], False)   # a stray '}' is stepped over
    found = reader.found
    for name, offset in tokens.macros.items():
        found.append(Declared(name, [], "macro", tokens.line_at(offset)))
    # One entry per name, namespace and kind within a file (a declaration, then its definition;
    # overloads).
    seen = set()
    unique = []
    for d in found:
        key = (d.name, tuple(d.namespace), d.kind if d.kind == "macro" else "", d.target)
        if key in seen:
            continue
        seen.add(key)
        unique.append(d)
    return unique


ALIASES = ("type alias", "using-declaration", "namespace alias")


def same_target(a, b):
    """Whether two alias targets name the same thing as far as their text shows: equal, or one
    the other with more of its namespaces spelt out (IGTL::Device, Quellmar::IGTL::Device)."""
    a = (a or "").lstrip(":")
    b = (b or "").lstrip(":")
    return a == b or a.endswith("::" + b) or b.endswith("::" + a)


def clashes(group_files, read):
    """The clash messages of one group: group_files are paths, read(path) gives a file's text."""
    by_key = {}
    for path in group_files:
        for d in local_names(read(path)):
            key = (d.name, "#macro" if d.kind == "macro" else "::".join(d.namespace))
            by_key.setdefault(key, []).append((path, d))
    faults = []
    for (name, namespace), entries in sorted(by_key.items()):
        files = {path for path, _ in entries}
        if len(files) < 2:
            continue
        # Aliases and using-declarations repeated with the same target are one declaration.
        if all(d.kind in ALIASES for _, d in entries) and \
                all(same_target(a.target, b.target) for _, a in entries for _, b in entries):
            continue
        where = "a macro left defined" if namespace == "#macro" else (
            f"in namespace {namespace}" if namespace else "in the global namespace")
        first_path, first = entries[0]
        others = ", ".join(f"{p}:{d.line} ({d.kind})" for p, d in entries[1:])
        faults.append(f"{first_path}:{first.line}: file-local {first.kind} `{name}` ({where}) is also declared "
                      f"in {others}: a batch may compile these files as one unit; give one a name of its own")
    return faults


def read_groups(path):
    groups = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip():
                continue
            if "\t" not in line:
                raise ValueError(f"{path}:{number}: expected GROUP<tab>PATH")
            group, source = line.split("\t", 1)
            groups.setdefault(group, []).append(source)
    return groups


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    args = list(argv)
    if len(args) >= 2 and args[0] == "--root":
        root = args[1]
        args = args[2:]
    if args[:1] == ["--group"] and len(args) > 1:
        groups = {"(given files)": args[1:]}
    elif len(args) == 1 and not args[0].startswith("--"):
        try:
            groups = read_groups(args[0])
        except (OSError, ValueError) as e:
            print(f"check-local-names: {e}", file=sys.stderr)
            return 2
    else:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2

    def read(source):
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            return f.read()

    faults = []
    files = 0
    for group, sources in sorted(groups.items()):
        missing = [s for s in sources if not os.path.isfile(os.path.join(root, s))]
        for s in missing:
            faults.append(f"{s}: listed in group {group} but missing (configure the build again)")
        present = [s for s in sources if s not in missing]
        files += len(present)
        for fault in clashes(present, read):
            faults.append(f"{fault} (group {group})")
    if faults:
        for fault in faults:
            print(fault)
        print(f"check-local-names: {len(faults)} clash(es) among {files} batched sources in {len(groups)} groups")
        return 1
    print(f"check-local-names: {files} batched sources in {len(groups)} groups, no file-local name declared twice in one group")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

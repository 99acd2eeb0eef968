#!/usr/bin/env python3
"""Names that two files of one unity batch would share.

A library compiled as a unity build puts several of its .cpp files into one
translation unit. Two files that define the same internal name (a static or
anonymous-namespace function or variable, a namespace-scope const) then meet:
with the same signature the compiler refuses the redefinition, but with
different parameter types both become overloads of one name, and a call in
one file can silently pick the other file's helper through a conversion. A
macro left defined at the end of a file reaches every file after it.

usage: check_unity_names.py MANIFEST [STAMP]
MANIFEST holds one line per library: the library name, then the sources that
may share a translation unit, separated by '|'. Prints every name defined in
more than one source of a library (and every macro a source leaves defined),
exits 1 if there is any; otherwise touches STAMP.
"""
import re
import sys
from collections import defaultdict

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<op>::|->|<<=|>>=|&&|\|\||[-+*/%^&|<>=!]=?|[{}()\[\];,.?:~#])
""", re.VERBOSE)

TYPE_KEYS = {"class", "struct", "union", "enum"}
SKIP_KEYS = {"using", "typedef", "friend", "static_assert", "extern", "template", "namespace"}
CONTROL = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "noexcept",
           "requires", "operator", "alignas"}


def strip_source(text):
    """The text without comments, string and character literals; preprocessor
    lines are returned apart as (line number, directive)."""
    out, directives = [], []
    i, n, line = 0, len(text), 1
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            directives.append((line, re.sub(r"/\*.*?\*/|//.*", "", text[i:j].replace("\\\n", " "))))
            line += text[i:j].count("\n")
            out.append("\n" * text[i:j].count("\n"))
            i = j
            continue
        if c == "\n":
            line += 1
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text[i:j].count("\n")
            out.append("\n" * text[i:j].count("\n") or " ")
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i)
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + "\n" * text[i:j].count("\n"))
            line += text[i:j].count("\n")
            i = j
            continue
        if c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), directives


def tokens(code):
    return [m.group(0) for m in TOKEN.finditer(code)]


def drop_attributes(stmt):
    """The statement without its `[[...]]` attributes."""
    out, k = [], 0
    while k < len(stmt):
        if stmt[k] == "[" and k + 1 < len(stmt) and stmt[k + 1] == "[":
            depth = 0
            while k < len(stmt):
                depth += {"[": 1, "]": -1}.get(stmt[k], 0)
                k += 1
                if depth == 0:
                    break
            continue
        out.append(stmt[k])
        k += 1
    return out


def skip_template_header(stmt):
    """The statement after any leading `template <...>` headers."""
    while stmt and stmt[0] == "template" and len(stmt) > 1 and stmt[1] == "<":
        depth, k = 0, 1
        while k < len(stmt):
            if stmt[k] == "<":
                depth += 1
            elif stmt[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            elif stmt[k] == ">>":
                depth -= 2
                if depth <= 0:
                    break
            k += 1
        stmt = stmt[k + 1:]
    return stmt


def declared_name(stmt, internal_scope):
    """(kind, name) of a namespace-scope function or variable definition with
    internal linkage, or None. `stmt` holds the tokens up to the `{` of a body
    or brace initializer, or up to the closing `;`."""
    stmt = skip_template_header(drop_attributes(stmt))
    if stmt[:1] == ["using"] and len(stmt) > 1 and stmt[1] != "namespace":
        # an alias or a using-declaration: the same target in two files is harmless
        if "=" in stmt:
            return ("alias", stmt[1], " ".join(stmt[stmt.index("="):]))
        return ("using", stmt[-1], " ".join(stmt[1:]))
    if not stmt or stmt[0] in SKIP_KEYS or stmt[0] == "[":
        return None
    if stmt[0] == "extern" or (TYPE_KEYS & set(stmt) and "(" not in stmt and "=" not in stmt):
        return None
    depth = 0
    for k, t in enumerate(stmt):
        if t in "([":
            if depth == 0 and t == "(":
                name = stmt[k - 1] if k else ""
                if not re.fullmatch(r"[A-Za-z_]\w*", name) or name in CONTROL:
                    return None
                if k >= 2 and stmt[k - 2] in ("::", "operator", "~"):
                    return None
                if TYPE_KEYS & set(stmt[:k]):
                    return None
                # `T x(args);` is a variable, `T f(params) {` or `T f(params);` a function
                kind = "function"
                internal = internal_scope or "static" in stmt[:k]
                return (kind, name) if internal else None
            depth += 1
        elif t in ")]":
            depth -= 1
        elif depth == 0 and t in ("=", "{"):
            name_at = k - 1
            while name_at > 0 and stmt[name_at] == "]":
                while name_at > 0 and stmt[name_at] != "[":
                    name_at -= 1
                name_at -= 1
            name = stmt[name_at] if name_at >= 0 else ""
            if not re.fullmatch(r"[A-Za-z_]\w*", name) or (name_at > 0 and stmt[name_at - 1] == "::"):
                return None
            head = set(stmt[:name_at])
            internal = internal_scope or "static" in head or (
                ("const" in head or "constexpr" in head) and "inline" not in head)
            return ("variable", name) if internal else None
    if len(stmt) >= 2 and re.fullmatch(r"[A-Za-z_]\w*", stmt[-1]) and stmt[-2] not in ("::",):
        head = set(stmt[:-1])
        internal = internal_scope or "static" in head or "const" in head or "constexpr" in head
        if TYPE_KEYS & head and stmt[-2] not in ("}",):
            return None
        return ("variable", stmt[-1]) if internal else None
    return None


def type_defined(stmt):
    """("type", name) when `stmt` opens the body of a class, struct, union or enum."""
    stmt = skip_template_header(drop_attributes(stmt))
    if not stmt or stmt[0] not in TYPE_KEYS:
        return None
    rest = [t for t in stmt[1:] if t not in ("class", "struct", "final")]
    if rest and re.fullmatch(r"[A-Za-z_]\w*", rest[0]) and "(" not in stmt and "=" not in stmt:
        return ("type", rest[0])
    return None


def file_scope_names(code):
    """Names a source adds to namespace scope: {name: (kind, line, identity)}.
    Internal functions and variables, types, aliases and using-declarations;
    identity is the target of an alias or using-declaration (two files naming
    the same target do not clash), None otherwise."""
    found = {}
    scopes = []            # per open brace: 'ns', 'anon' or 'body'
    stmt = []              # tokens of the current namespace-scope statement
    line = 1
    for m in re.finditer(r"\n|" + TOKEN.pattern, code, re.VERBOSE):
        t = m.group(0)
        if t == "\n":
            line += 1
            continue
        at_file_scope = all(s != "body" for s in scopes)
        if not at_file_scope:
            if t == "{":
                scopes.append("body")
            elif t == "}":
                scopes.pop()
            continue
        internal = "anon" in scopes
        if t == "{":
            if stmt[:1] == ["namespace"]:
                scopes.append("anon" if len(stmt) == 1 else "ns")
                stmt = []
            elif stmt == ["extern"]:
                scopes.append("ns")          # extern "C" { (the literal is stripped)
                stmt = []
            else:
                got = type_defined(stmt) or declared_name(stmt, internal)
                if got:
                    found.setdefault(got[1], (got[0], line, got[2] if len(got) > 2 else None))
                scopes.append("body")
                # a brace initializer continues to the `;`; a body ends the statement
                if "=" not in stmt and not (got and got[0] == "variable"):
                    stmt = []
                else:
                    stmt = ["="]
            continue
        if t == "}":
            if scopes:
                scopes.pop()
            stmt = []
            continue
        if t == ";":
            if stmt and stmt != ["="]:
                got = declared_name(stmt, internal)
                # a prototype is not a definition: only variables count at `;`
                if got and got[0] in ("variable", "alias", "using"):
                    found.setdefault(got[1], (got[0], line, got[2] if len(got) > 2 else None))
            stmt = []
            continue
        stmt.append(t)
    return found


def macros_left_defined(directives):
    defined = {}
    for line, d in directives:
        m = re.match(r"#\s*(define|undef)\s+([A-Za-z_]\w*)", d)
        if not m:
            continue
        if m.group(1) == "define":
            defined[m.group(2)] = line
        else:
            defined.pop(m.group(2), None)
    # the include guard of a header is not the concern here: sources have none
    return defined


def check(manifest):
    problems = []
    for raw in open(manifest, encoding="utf-8"):
        parts = [p for p in raw.strip().split("|") if p]
        if len(parts) < 3:
            continue
        library, sources = parts[0], parts[1:]
        owners = defaultdict(list)
        for src in sources:
            code, directives = strip_source(open(src, encoding="utf-8").read())
            for name, (kind, line, identity) in file_scope_names(code).items():
                owners[name].append((identity or src, f"{src}:{line} ({kind})"))
            for name, line in macros_left_defined(directives).items():
                problems.append(f"{library}: {src}:{line}: macro {name} stays defined after the file "
                                "(#undef it or compile the file alone)")
        for name, entries in sorted(owners.items()):
            if len({identity for identity, _ in entries}) > 1:
                problems.append(f"{library}: {name} defined at file scope in {len(entries)} files "
                                f"that may share a unity batch: " + ", ".join(w for _, w in entries))
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-5], file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print("unity names: rename one of each pair (or share one helper), or list the file in "
              "KOR_UNITY_LIB_ALONE", file=sys.stderr)
        return 1
    if len(sys.argv) == 3:
        open(sys.argv[2], "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

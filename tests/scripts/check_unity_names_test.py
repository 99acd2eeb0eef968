#!/usr/bin/env python3
"""The unity-name check on pairs of small sources: each pair is one library
of two files; the names it must report (and only those)."""
import os
import re
import subprocess
import sys
import tempfile

CASES = [
    ("an overload of another arity in the anonymous namespaces",
     "namespace tn { namespace { double det_of(int a) { return a; } } }\n",
     "namespace tn { namespace {\ndouble det_of(int a, int b) { return a + b; }\n} }\n",
     {"det_of"}),
    ("a static helper behind an attribute beside an anonymous one",
     "namespace tn {\n[[noreturn]] static void fail(const char* m) { throw m; }\n}\n",
     "namespace tn::detail { namespace { void fail(int code) { (void)code; } } }\n",
     {"fail"}),
    ("two types and two constants of one name",
     "namespace { struct Profile { int a; }; constexpr double kLeastGain = 1; }\n",
     "namespace { struct Profile { int b; }; constexpr double kLeastGain = 0.5; }\n",
     {"Profile", "kLeastGain"}),
    ("a using-declaration against a helper of the same name",
     "namespace tn { namespace { using sliver::signed_volume; } }\n",
     "namespace tn { namespace { double signed_volume(const double* p) { return p[0]; } } }\n",
     {"signed_volume"}),
    ("braces in strings, raw strings and comments hide no later helper",
     'namespace tn {\nvoid g() { const char* s = "{"; (void)s; }\n'
     'const char* kBody = R"(kernel void k() { )";\n// }\n/* { */\n'
     "namespace { int helper(int x) { return x; } }\n}\n",
     "namespace tn { namespace { int helper(double x) { return int(x); } } }\n",
     {"helper"}),
    ("a macro left defined reaches the next file",
     "#define KIT_INLINE [[gnu::always_inline]] inline\nKIT_INLINE int f() { return 1; }\n",
     "int g2();\n",
     {"KIT_INLINE"}),
    ("clean: the same using and alias twice, public overloads, members, an #undef-ed macro",
     "namespace tn {\nusing pool::parallel_for;\nusing Exact = CGAL::Mpzf;\n"
     "void write(const A& a) { a.apply(1); }\nint S::apply(int) { return 0; }\n"
     "#define TMP(x) x\nint h() { return TMP(1); }\n#undef TMP\n}\n",
     "namespace tn {\nusing pool::parallel_for;\nusing Exact = CGAL::Mpzf;\n"
     "void write(const B& b) { b.apply(2); }\nint T::apply(int) { return 1; }\n}\n",
     set()),
]


def reported(script, a, b):
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, text in (("a.cpp", a), ("b.cpp", b)):
            paths.append(os.path.join(d, name))
            with open(paths[-1], "w") as f:
                f.write(text)
        manifest = os.path.join(d, "manifest.txt")
        with open(manifest, "w") as f:
            f.write("lib|" + "|".join(paths) + "\n")
        run = subprocess.run([sys.executable, script, manifest], capture_output=True, text=True)
    names = set(re.findall(r"^lib: (\w+) defined", run.stderr, re.M))
    names |= set(re.findall(r"^lib: .*: macro (\w+) stays", run.stderr, re.M))
    return run.returncode, names, run.stderr


def main():
    script = sys.argv[1]
    failures = 0
    for what, a, b, want in CASES:
        code, names, err = reported(script, a, b)
        if names != want or code != (1 if want else 0):
            failures += 1
            print(f"FAIL {what}: reported {sorted(names)} (exit {code}), expected {sorted(want)}\n{err}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

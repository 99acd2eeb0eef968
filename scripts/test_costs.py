#!/usr/bin/env python3
"""Writes tests/test_costs.txt from the log of a ctest run.

The table gives each test its measured seconds, the COST by which ctest
starts the longest tests first on a fresh build folder (cmake/Korvane.cmake,
kor_test_costs). Measure on the sanitizer pass, whose times decide the
order's end, with the tests on all cores:

  cd build-asan && rm -f Testing/Temporary/CTestCostData.txt &&
  KOR_THREADS=1 ctest -j3 -LE slow --timeout 1800 | tee ../ctest.log
  python3 scripts/test_costs.py ctest.log > tests/test_costs.txt
"""
import re
import sys

# "  12/1116 Test  #34: kit.Suite.Name ....   Passed   12.34 sec", and the
# same with "***Failed", "***Timeout", "***Exception: ..." in place of Passed.
RESULT = re.compile(r"Test\s+#\d+: (\S+) \.*.*?\s([0-9.]+) sec\s*$")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: test_costs.py CTEST_LOG > tests/test_costs.txt")
    costs = {}
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        for line in log:
            found = RESULT.search(line)
            if found:
                costs[found.group(1)] = float(found.group(2))
    if not costs:
        sys.exit(f"{sys.argv[1]}: no ctest result lines")
    print("# Seconds per test in one ctest pass, from its log (scripts/test_costs.py).")
    for name in sorted(costs):
        print(f"{name} {costs[name]:.1f}")


if __name__ == "__main__":
    main()

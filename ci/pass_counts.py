#!/usr/bin/env python3
"""How often each test passed over several runs of the test command: the
first, parallel pass of each run (the JUnit files ctest wrote, <arch>.xml),
not the second chance a failed test gets alone. Tests that passed every time
are counted, not listed.

    pass_counts.py RESULTS_DIR...   (each a copy of build/test-results)
"""
import collections
import os
import sys
import xml.etree.ElementTree as ET


def outcomes(results_dir):
    """{(arch, test): passed} of one run; a run missing a target's file adds nothing."""
    found = {}
    for name in sorted(os.listdir(results_dir)):
        if not name.endswith(".xml"):
            continue
        arch = name[:-4]
        try:
            root = ET.parse(os.path.join(results_dir, name)).getroot()
        except (OSError, ET.ParseError) as e:
            print("pass_counts: %s: %s" % (os.path.join(results_dir, name), e), file=sys.stderr)
            continue
        for case in root.iter("testcase"):
            status = case.get("status") or ""
            failed = status in ("fail", "failed") or case.find("failure") is not None
            skipped = status in ("notrun", "disabled") or case.find("skipped") is not None
            if not skipped:
                found[(arch, case.get("name"))] = not failed
    return found


def main(dirs):
    runs = collections.defaultdict(int)
    passes = collections.defaultdict(int)
    for d in dirs:
        for key, passed in outcomes(d).items():
            runs[key] += 1
            passes[key] += passed
    if not runs:
        print("pass_counts: no results in %s" % " ".join(dirs), file=sys.stderr)
        return 1
    flaky = sorted(k for k in runs if passes[k] < runs[k])
    steady = len(runs) - len(flaky)
    print("%d runs; %d tests passed in every run that ran them" % (len(dirs), steady))
    for arch, name in flaky:
        print("  %-7s %-70s passed %d of %d" % (arch, name, passes[(arch, name)], runs[(arch, name)]))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The test command's closing table: each phase ("<phase>\\t<seconds>" lines
collected while it ran) and the ten slowest tests of the JUnit files ctest
wrote, with their target.

    timing_table.py timings.tsv build/test-results/i686.xml ...
"""
import os
import sys
import xml.etree.ElementTree as ET


def minutes(seconds):
    return "%d:%02d" % divmod(int(round(seconds)), 60)


def main(timings, junit_files):
    print("[test] where the time went")
    print("[test]   %-44s %8s" % ("phase", "m:ss"))
    with open(timings) as f:
        for line in f:
            phase, _, secs = line.rstrip("\n").rpartition("\t")
            if phase:
                print("[test]   %-44s %8s" % (phase, minutes(float(secs))))
    tests = []
    for path in junit_files:
        arch = os.path.splitext(os.path.basename(path))[0]
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            continue
        for case in root.iter("testcase"):
            status = case.get("status") or ("failed" if case.find("failure") is not None else "run")
            tests.append((float(case.get("time") or 0), arch, case.get("name"), status))
    if tests:
        print("[test]   ten slowest tests:")
        for secs, arch, name, status in sorted(tests, reverse=True)[:10]:
            print("[test]   %-44s %8s  %s%s" % ((arch + " " + name)[:44], minutes(secs), "",
                                              "" if status in ("run", "passed") else status))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])

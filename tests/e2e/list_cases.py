#!/usr/bin/env python3
"""Prints the test methods of unittest classes, one "Class.method" a line,
read from the source without importing it (the modules need a Wine session
to import). The build makes one CTest test of each, so that the scheduler can
spread the long end-to-end classes over the lanes.

    list_cases.py test_update_run.py DecisionFlowTest DownloadRunTest
"""
import ast
import sys


def cases(path, classes):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in classes:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                    yield "%s.%s" % (node.name, item.name)


if __name__ == "__main__":
    for case in cases(sys.argv[1], set(sys.argv[2:])):
        print(case)

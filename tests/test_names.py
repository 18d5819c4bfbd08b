#!/usr/bin/env python3
"""Fails when a listed test name carries gtest's dump of a parameter's bytes
("GetParam() = 104-byte object <...>"): every parameterised suite gives its parameter a PrintTo
or a name, so that a newcomer can scan ctest's listing and a name is the same in every build.

usage: test_names.py BUILD_DIR
"""
import re
import subprocess
import sys

DUMP = re.compile(r"\d+-byte object <")


def main():
    listing = subprocess.run(["ctest", "-N", "--test-dir", sys.argv[1]], capture_output=True,
                             text=True, timeout=120)
    if listing.returncode != 0:
        print(listing.stdout + listing.stderr)
        return 1
    dumps = [line.strip() for line in listing.stdout.splitlines() if DUMP.search(line)]
    tests = sum(1 for line in listing.stdout.splitlines() if re.match(r"\s*Test\s+#", line))
    if tests == 0:
        print("ctest listed no tests")
        return 1
    for line in dumps:
        print("a byte dump in a test name:", line[:160])
    if dumps:
        return 1
    print(f"ok: {tests} test names, none with a byte dump")
    return 0


if __name__ == "__main__":
    sys.exit(main())

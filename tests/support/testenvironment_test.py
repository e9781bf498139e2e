#!/usr/bin/env python3
"""Every test of the build, as ctest lists them, runs with the tests' own XDG_DATA_HOME and
without MMP_HISTORY (cmake/TestEnvironment.cmake): what keeps a service history keeps it in the
build tree, never in the developer's nor, through MMP_HISTORY, in a shop's shared one.

usage: testenvironment_test.py CTEST BUILD_FOLDER DATA_HOME
"""
import json
import subprocess
import sys


def environment(properties):
    """The variables the test's ENVIRONMENT and then its ENVIRONMENT_MODIFICATION set (None:
    unset), for XDG_DATA_HOME and MMP_HISTORY; an operation that is neither set nor unset
    leaves '?'."""
    variables = {}
    for entry in properties.get("ENVIRONMENT", []):
        name, _, value = entry.partition("=")
        variables[name] = value
    for entry in properties.get("ENVIRONMENT_MODIFICATION", []):
        name, _, operation = entry.partition("=")
        kind, _, value = operation.partition(":")
        variables[name] = value if kind == "set" else None if kind == "unset" else "?"
    return variables


def main():
    ctest, build, data_home = sys.argv[1:4]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    tests = json.loads(listing.stdout)["tests"]
    strays = []
    for test in tests:
        properties = {each["name"]: each["value"] for each in test.get("properties", [])}
        variables = environment(properties)
        data = variables.get("XDG_DATA_HOME")
        history = "unset" if "MMP_HISTORY" in variables and variables["MMP_HISTORY"] is None \
            else "the caller's"
        if data != data_home or history != "unset":
            strays.append(f"{test['name']}: XDG_DATA_HOME {data}, MMP_HISTORY {history}")
    for stray in strays:
        print(f"FAILED: {stray}", file=sys.stderr)
    print(f"{len(tests) - len(strays)} of {len(tests)} tests run with XDG_DATA_HOME={data_home} "
          "and without MMP_HISTORY")
    return 1 if strays or len(tests) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes OUT_DIR/compile_commands.json: BUILD_DIR's compile commands with each unit's
duplicates dropped. clang-tidy checks a file once for every command the database has for it,
and a file built into several targets with the same flags (the fuzz replay main, once per
harness) would be checked as often, with the same findings each time. Commands that differ in
more than the output's name all stay.

usage: tidy_database.py BUILD_DIR OUT_DIR
"""

import json
import os
import sys

from tidy_keys import checked_arguments, command_arguments


def main():
    build, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    seen = set()
    kept = []
    for entry in database:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        unit = (path, entry["directory"], tuple(checked_arguments(command_arguments(entry))))
        if unit not in seen:
            seen.add(unit)
            kept.append(entry)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(kept, f, indent=2)
    print(f"clang-tidy: {len(kept)} of {len(database)} compile commands, the rest the same")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Prints one line "KEY FILE" per translation unit given: KEY is a SHA-256 over everything that
decides what clang-tidy reports for the unit, so that a clean result stored under it can be
trusted for any later tree whose unit has the same key:

- the clang-tidy version and every .clang-tidy file of the tree;
- every compile command of the unit (a file built into several targets is checked once per
  command), with the tree's and the build folder's paths replaced by placeholders;
- the path (tree-relative where inside the tree) and content of every file the preprocessor
  reads for the unit, system headers included, as `clang++ -M` lists them.

usage: tidy_keys.py BUILD_DIR FILE...   (FILE absolute, as in compile_commands.json)
"""

import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Arguments that name the output or its dependency file; they change nothing clang-tidy sees.
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROP = {"-c", "-MD", "-MMD"}


def checked_arguments(args):
    """The compiler's arguments without those that name the output (the compiler itself
    dropped too): two commands with the same ones give clang-tidy the same unit."""
    kept = []
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROP_WITH_VALUE:
            skip = True
        elif arg not in DROP:
            kept.append(arg)
    return kept


def command_arguments(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def main():
    build = os.path.realpath(sys.argv[1])
    root = os.path.realpath(os.getcwd())
    files = sys.argv[2:]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    commands = {}
    for entry in database:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        args = command_arguments(entry)
        commands.setdefault(path, []).append((entry["directory"], args))

    def normal(text):
        return text.replace(build, "@BUILD@").replace(root, "@ROOT@")

    common = hashlib.sha256()
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True,
                             check=True).stdout
    common.update(version.encode())
    listed = subprocess.run(["git", "ls-files", "*.clang-tidy", ".clang-tidy"],
                            capture_output=True, text=True, check=True).stdout.split()
    for name in sorted(set(listed)):
        common.update(name.encode() + b"\0")
        with open(name, "rb") as f:
            common.update(hashlib.sha256(f.read()).digest())

    content_hashes = {}

    def content(path):
        if path not in content_hashes:
            with open(path, "rb") as f:
                content_hashes[path] = hashlib.sha256(f.read()).hexdigest()
        return content_hashes[path]

    def dependencies(directory, args):
        kept = ["clang++"] + checked_arguments(args)
        out = subprocess.run(kept + ["-M", "-MF", "-"], cwd=directory, capture_output=True,
                             text=True, check=True).stdout
        names = out.replace("\\\n", " ").split(":", 1)[1].split()
        return kept, {os.path.realpath(os.path.join(directory, n)) for n in names}

    def key(path):
        digest = common.copy()
        for directory, args in commands.get(path, []):
            kept, deps = dependencies(directory, args)
            digest.update(normal(shlex.join(kept)).encode() + b"\n")
            # Sorted after the paths are made tree-relative: the tree's own place must not
            # change the order.
            for name, dep in sorted((normal(dep), dep) for dep in deps):
                digest.update(name.encode() + b" " + content(dep).encode() + b"\n")
        return digest.hexdigest()

    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for path, k in zip(files, pool.map(key, [os.path.realpath(f) for f in files])):
            if not commands.get(os.path.realpath(path)):
                k = "none"  # not in the database: always checked
            print(k, path)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Checks that the pipeline's folders form layers.

Lowest first: pipeline/ itself (what every stage shares), pipeline/decoding/,
pipeline/files/, pipeline/analysis/, pipeline/playback/. A file in one of them
includes pipeline headers from its own folder and from folders below it only,
so no two folders include each other, directly or through a third. Project
headers are included from the repository root ("core/...", "pipeline/...").

Fails, naming file and line, on an include of a higher folder, on a file in or
an include of a folder that is not one of these, and on a project include that
names neither core/ nor pipeline/. Run by CTest; by hand:
    tools/check_layers.py [repository root]
"""

import os
import re
import sys

LAYERS = ["", "decoding", "files", "analysis", "playback"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')


def folder_of(path):
    """The pipeline folder of a path below pipeline/ ("" for its top), or None when it is none of them."""
    parts = path.split("/")[1:-1]
    if len(parts) > 1:
        return None
    folder = parts[0] if parts else ""
    return folder if folder in LAYERS else None


def name(folder):
    return "pipeline/" + (folder + "/" if folder else "")


def check(root):
    faults = []
    for dirpath, _, filenames in os.walk(os.path.join(root, "pipeline")):
        for filename in sorted(filenames):
            if not filename.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/")
            own = folder_of(path)
            if own is None:
                faults.append(f"{path}: in a folder that is no layer of the pipeline")
                continue
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    where = f"{path}:{number}: #include \"{target}\""
                    if target.startswith("core/"):
                        continue
                    if not target.startswith("pipeline/"):
                        faults.append(f"{where}: project headers are included as \"core/...\" or \"pipeline/...\"")
                        continue
                    theirs = folder_of(target)
                    if theirs is None:
                        faults.append(f"{where}: not a folder of the pipeline")
                    elif LAYERS.index(theirs) > LAYERS.index(own):
                        faults.append(f"{where}: {name(own)} may not include {name(theirs)}, a higher layer")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "pipeline")):
        print(f"no pipeline/ under {root}", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the pipeline's layers (lowest first: "
              + ", ".join(name(f) for f in LAYERS) + ")", file=sys.stderr)
        return 1
    print("pipeline layers hold: " + " < ".join(name(f) for f in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())

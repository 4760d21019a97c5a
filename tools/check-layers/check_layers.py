#!/usr/bin/env python3
"""Checks that the application's sources include only down its layers.

Usage: check_layers.py <sources-root> <folder>...

The folders are given lowest layer first. A file in folder N may include headers of its own
folder and of the folders before it, never of a folder after it; every include of one of the
application's own headers names its folder ("Notch/NotchModel.hpp"), so the layer is read off the
include itself. Exits 1 and lists each offending include.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    layers = {name: rank for rank, name in enumerate(argv[2:])}
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        folder = path.relative_to(root).parts[0]
        if folder not in layers:
            problems.append(f"{path.relative_to(root)}: folder {folder} is not a listed layer")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included.startswith("velko/"):
                continue  # the platform layers and the view kit
            first = included.split("/")[0]
            if "/" not in included or first not in layers:
                problems.append(f"{path.relative_to(root)}: \"{included}\" does not name a layer's folder")
            elif layers[first] > layers[folder]:
                problems.append(f"{path.relative_to(root)}: {folder} includes \"{included}\" from the higher layer {first}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

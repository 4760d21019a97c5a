#!/usr/bin/env python3
"""Code point ranges from Python's own Unicode database (unicodedata), independent of ICU.

Prints lines "invisible FIRST-LAST" for runs of general category Cc, Cf, Zl or Zp, "unassigned
FIRST-LAST" for runs of Cn (so a test can tolerate code points that the two Unicode versions
assign differently), "whitespace FIRST-LAST" for runs with the White_Space property, and
"version X.Y.Z".
"""
import sys
import unicodedata

INVISIBLE = {"Cc", "Cf", "Zl", "Zp"}
# The White_Space property (PropList.txt); str.isspace() also counts the separators U+001C..U+001F.
WHITE_SPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680} | set(range(0x2000, 0x200B)) | {
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000}


def runs(predicate):
    start = None
    for cp in range(0x110001):
        inside = cp <= 0x10FFFF and predicate(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            yield start, cp - 1
            start = None


def main() -> int:
    print("version", unicodedata.unidata_version)
    for first, last in runs(lambda cp: unicodedata.category(chr(cp)) in INVISIBLE):
        print("invisible %X-%X" % (first, last))
    for first, last in runs(lambda cp: unicodedata.category(chr(cp)) == "Cn"):
        print("unassigned %X-%X" % (first, last))
    for first, last in runs(lambda cp: cp in WHITE_SPACE):
        print("whitespace %X-%X" % (first, last))
    return 0


if __name__ == "__main__":
    sys.exit(main())

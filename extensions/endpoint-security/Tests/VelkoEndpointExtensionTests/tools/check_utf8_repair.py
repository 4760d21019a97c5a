#!/usr/bin/env python3
"""Checks UTF-8 repair and JSON string escaping against Python.

Each input line holds three hex fields: the raw bytes, our repaired text, our JSON string
literal. The repaired text must equal bytes.decode("utf-8", "replace"), and the literal must
equal json.dumps of that text (ensure_ascii off) with every "/" written as "\\/", and must parse
back to the text. Prints "ok N" or one line per fault.
"""
import json
import sys


def main():
    faults = []
    count = 0
    with open(sys.argv[1]) as f:
        for n, line in enumerate(f, 1):
            fields = line.rstrip("\n").split(" ")
            if len(fields) != 3:
                faults.append("line %d: malformed" % n)
                continue
            raw, repaired, literal = (bytes.fromhex(x) for x in fields)
            count += 1
            text = raw.decode("utf-8", "replace")
            if repaired != text.encode("utf-8"):
                faults.append("line %d: %r repaired to %r, Python gives %r" % (n, raw, repaired, text.encode("utf-8")))
            expected = json.dumps(text, ensure_ascii=False).replace("/", "\\/").encode("utf-8")
            if literal != expected:
                faults.append("line %d: %r written as %r, expected %r" % (n, raw, literal, expected))
            try:
                if json.loads(literal.decode("utf-8")) != text:
                    faults.append("line %d: literal does not read back" % n)
            except Exception as e:  # noqa: BLE001
                faults.append("line %d: literal does not parse: %s" % (n, e))
    for fault in faults:
        print(fault)
    if not faults:
        print("ok %d" % count)


if __name__ == "__main__":
    main()

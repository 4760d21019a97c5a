#!/usr/bin/env python3
"""Independent check of encoded endpoint event records, one JSON object per line.

Every record is parsed with Python's json module (duplicate keys rejected), every object's keys
are checked against the member tables below (order, required members, value types, integer
widths), and the record is serialised again with Python's own encoder in the records' format
(compact, key order kept, UTF-8, "/" written as "\\/"): the bytes must be identical.

Prints "ok N" when all N records pass, otherwise one line per fault.
"""
import json
import re
import sys

I32 = ("int", -(2**31), 2**31 - 1)
I64 = ("int", -(2**63), 2**63 - 1)
U64 = ("int", 0, 2**64 - 1)
STR = ("str",)
BOOL = ("bool",)

# (key, type, required) in encoding order.
TABLES = {
    "record": [
        ("v", I64, True), ("type", STR, True), ("timestamp", ("date",), True), ("pid", I64, True),
        ("ppid", I64, True), ("uid", I64, True), ("process", ("obj", "process"), True),
        ("event", ("obj", "event"), True), ("token", ("obj", "token"), True), ("frame_schema", I64, True),
        ("pid_version", I32, True), ("console_user", STR, False), ("username", STR, False),
        ("agent_match", ("obj", "agent"), True), ("responsible_token", ("obj", "token"), False),
        ("original_ppid", I32, True), ("kernel_time_ns", I64, True), ("mach_time", U64, True),
        ("exec_target", ("obj", "target"), False), ("fork_child", ("obj", "child"), False),
        ("coalesced_writes", I64, False), ("elided_reads", I64, False),
    ],
    "process": [
        ("path", STR, True), ("args", ("strlist",), True), ("cwd", STR, True), ("cdhash", ("hex",), False),
        ("signing_id", STR, True), ("team_id", STR, True), ("is_platform_binary", BOOL, True),
        ("binary_hash", STR, False),
    ],
    "event": [("file", ("obj", "file"), False), ("network", ("obj", "network"), False), ("exec", ("obj", "exec"), False)],
    "file": [("path", STR, True), ("modified", BOOL, False), ("prev_path", STR, False), ("open_flags", I32, False)],
    "network": [("remote_addr", STR, True), ("remote_port", I64, True), ("protocol", I64, True)],
    "exec": [("script_path", STR, False), ("script_stat", ("obj", "stat"), False), ("stopped", STR, False)],
    "stat": [("dev", U64, True), ("ino", U64, True), ("mtime", I64, True), ("size", I64, True)],
    "agent": [("matched", BOOL, True), ("platform", STR, True), ("match_reason", STR, True)],
    "token": [("pid", I32, True), ("pid_version", I32, True)],
    "target": [
        ("path", STR, True), ("signing_id", STR, False), ("team_id", STR, False), ("is_platform_binary", BOOL, True),
        ("cdhash", ("hex",), False), ("token", ("obj", "token"), True),
    ],
    "child": [
        ("token", ("obj", "token"), True), ("ppid", I32, True), ("original_ppid", I32, True),
        ("responsible_token", ("obj", "token"), False),
    ],
}

DATE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
HEX = re.compile(r"^[0-9a-f]*$")



def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def check_value(value, kind, where, faults):
    tag = kind[0]
    if tag == "int":
        if type(value) is not int or not (kind[1] <= value <= kind[2]):
            faults.append("%s: %r is not an integer in [%d, %d]" % (where, value, kind[1], kind[2]))
    elif tag == "str":
        if type(value) is not str:
            faults.append("%s: %r is not a string" % (where, value))
    elif tag == "bool":
        if type(value) is not bool:
            faults.append("%s: %r is not a boolean" % (where, value))
    elif tag == "date":
        if type(value) is not str or not DATE.match(value):
            faults.append("%s: %r is not a whole-second UTC date" % (where, value))
    elif tag == "hex":
        if type(value) is not str or not HEX.match(value):
            faults.append("%s: %r is not lower-case hex" % (where, value))
    elif tag == "strlist":
        if type(value) is not list or any(type(x) is not str for x in value):
            faults.append("%s: %r is not a list of strings" % (where, value))
    elif tag == "obj":
        check_object(value, kind[1], where, faults)


def check_object(obj, table, where, faults):
    if type(obj) is not dict:
        faults.append("%s: not an object" % where)
        return
    rows = TABLES[table]
    known = [k for k, _, _ in rows]
    unknown = [k for k in obj if k not in known]
    if unknown:
        faults.append("%s: unknown keys %r" % (where, unknown))
    expected_order = [k for k in known if k in obj]
    if list(obj.keys()) != expected_order + unknown:
        faults.append("%s: key order %r, expected %r" % (where, list(obj.keys()), expected_order))
    for key, kind, required in rows:
        if key not in obj:
            if required:
                faults.append("%s: missing %s" % (where, key))
            continue
        if obj[key] is None:
            faults.append("%s.%s: null" % (where, key))
            continue
        check_value(obj[key], kind, where + "." + key, faults)


def main():
    faults = []
    count = 0
    with open(sys.argv[1], "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for n, raw in enumerate(lines, 1):
        count += 1
        where = "line %d" % n
        try:
            text = raw.decode("utf-8")  # strict: the record must be valid UTF-8
            record = json.loads(text, object_pairs_hook=no_duplicates)
        except Exception as e:  # noqa: BLE001
            faults.append("%s: does not parse: %s" % (where, e))
            continue
        check_object(record, "record", where, faults)
        if record.get("v") != 1 or record.get("frame_schema") != 2:
            faults.append("%s: v or frame_schema wrong" % where)
        again = json.dumps(record, ensure_ascii=False, separators=(",", ":")).replace("/", "\\/").encode("utf-8")
        if again != raw:
            faults.append("%s: bytes differ from Python's serialisation:\n  ours:   %r\n  python: %r" % (where, raw, again))
    for fault in faults:
        print(fault)
    if not faults:
        print("ok %d" % count)


if __name__ == "__main__":
    main()

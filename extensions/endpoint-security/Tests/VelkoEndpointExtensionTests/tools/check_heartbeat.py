#!/usr/bin/env python3
"""Independent check of heartbeat records, one JSON text per line (file argument or stdin).

For each record it checks the fifteen keys and their order, every value's JSON type, the order of
the delivery_loss members, the boot id's form and that the text holds no white space outside
strings. It prints one line per record: the scalar members in order as key=value, then the
event_counts members as name=value. Any fault ends with status 1 and a message.
"""
import json
import re
import sys

KEYS = ["v", "type", "rss_mb", "buffer_depth", "spool_depth", "oversize_frames_dropped",
        "watched_processes", "swept_dead", "event_counts", "auth", "boot_id", "delivery_loss",
        "noise_mutes", "v1_read_rule", "v1_read_filter"]
INT_KEYS = ["rss_mb", "buffer_depth", "spool_depth", "oversize_frames_dropped",
            "watched_processes", "swept_dead"]
LOSS_KEYS = ["ring_dropped", "spool_refused", "spool_failed", "spool_discarded_bytes"]
BOOT_ID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")


def fail(msg):
    sys.stdout.write("FAIL " + msg + "\n")
    sys.exit(1)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def whitespace_outside_strings(text):
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return True
    return False


def check(line):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    if not isinstance(pairs, list):
        fail("not an object")
    keys = [k for k, _ in pairs]
    if keys != KEYS:
        fail("keys %r" % keys)
    if whitespace_outside_strings(line):
        fail("white space outside strings")
    rec = dict(pairs)
    if not is_int(rec["v"]) or rec["v"] != 1:
        fail("v")
    if rec["type"] != "heartbeat":
        fail("type")
    for k in INT_KEYS:
        if not is_int(rec[k]):
            fail(k + " not an integer")
    if not isinstance(rec["event_counts"], list):
        fail("event_counts not an object")
    for name, value in rec["event_counts"]:
        if not is_int(value):
            fail("event_counts." + name)
    if not isinstance(rec["auth"], list) or not isinstance(rec["noise_mutes"], list):
        fail("auth/noise_mutes not objects")
    if not isinstance(rec["boot_id"], str) or not BOOT_ID.match(rec["boot_id"]):
        fail("boot_id %r" % (rec["boot_id"],))
    loss = rec["delivery_loss"]
    if not isinstance(loss, list) or [k for k, _ in loss] != LOSS_KEYS or not all(is_int(v) for _, v in loss):
        fail("delivery_loss %r" % (loss,))
    if not isinstance(rec["v1_read_rule"], str):
        fail("v1_read_rule")
    gate = rec["v1_read_filter"]
    if not isinstance(gate, list) or dict(gate).keys() != {"armed", "rule_version"} \
            or not isinstance(dict(gate)["armed"], bool):
        fail("v1_read_filter %r" % (gate,))
    out = ["%s=%s" % (k, rec[k]) for k in INT_KEYS]
    out += ["%s=%s" % (k, v) for k, v in loss]
    out.append("boot_id=" + rec["boot_id"])
    out.append("v1_read_rule=" + rec["v1_read_rule"])
    out.append("armed=" + ("true" if dict(gate)["armed"] else "false"))
    out += ["count:%s=%d" % (k, v) for k, v in rec["event_counts"]]
    return " ".join(out)


def main():
    src = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    for line in src:
        line = line.rstrip("\n")
        if line:
            sys.stdout.write(check(line) + "\n")


if __name__ == "__main__":
    main()

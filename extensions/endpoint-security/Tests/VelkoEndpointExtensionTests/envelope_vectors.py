#!/usr/bin/env python3
"""Builds control envelopes with Python's own hmac, base64 and json, independently of the C++
code. Usage: envelope_vectors.py SECRET. Prints one case per line, tab-separated:
label, expected outcome ("ok" or "badMAC"), the body as JSON, the envelope."""
import base64
import hashlib
import hmac
import json
import sys

secret = sys.argv[1].encode("utf-8")


def envelope(body_bytes, mac_hex, **extra):
    env = {"type": "velko.control.v1", "v": 1, "alg": "hmac-sha256", "mac": mac_hex,
           "body": base64.b64encode(body_bytes).decode("ascii")}
    env.update(extra)
    return json.dumps(env, separators=(",", ":"))


def mac_of(body_bytes, key=secret):
    return hmac.new(key, body_bytes, hashlib.sha256).hexdigest()


def emit(label, expect, body_bytes, env):
    print("\t".join([label, expect, body_bytes.decode("utf-8", "replace"), env]))


bodies = [
    {"type": "kernel_policy", "seq": 1, "mode": "enforce"},
    {"type": "noise_mutes", "mutes": [{"path": "/tmp/\u00e9t\u00e9", "lease_sec": 30}], "note": "\U0001F600"},
    {"type": "track_root", "pid": 4242, "nested": {"a": [1, 2, {"b": None}]}},
    {"type": "grant_set"},
]

for i, body in enumerate(bodies):
    raw = json.dumps(body, ensure_ascii=(i % 2 == 0)).encode("utf-8")
    mac = mac_of(raw)
    emit(f"lower-case mac {i}", "ok", raw, envelope(raw, mac))
    emit(f"upper-case mac {i}", "ok", raw, envelope(raw, mac.upper()))
    emit(f"extra keys first {i}", "ok", raw,
         json.dumps({"seq": 9, "x": [1], "body": base64.b64encode(raw).decode(), "mac": mac,
                     "alg": "hmac-sha256", "v": 1, "type": "velko.control.v1"}))
    # One altered byte of the body, the original MAC.
    for at in (0, len(raw) // 2, len(raw) - 1):
        bad = bytearray(raw)
        bad[at] ^= 0x01
        emit(f"body byte {at} altered {i}", "badMAC", raw, envelope(bytes(bad), mac))
    # One altered digit of the MAC.
    for at in (0, 31, 63):
        digits = list(mac)
        digits[at] = "0" if digits[at] != "0" else "1"
        emit(f"mac digit {at} altered {i}", "badMAC", raw, envelope(raw, "".join(digits)))
    emit(f"signed with another key {i}", "badMAC", raw, envelope(raw, mac_of(raw, secret + b"x")))

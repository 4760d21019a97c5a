#!/usr/bin/env python3
"""Approval frames written by an independent writer (Python's json and base64).

  approval_frames.py outbound   one line per case: name, a space, the framed bytes in hex
                                (4-byte big-endian length, then the compact JSON body with sorted
                                keys, "/" unescaped, bytes as padded base64)
  approval_frames.py inbound    one line per case: name, a space, the frame body in base64, as
                                the daemon might write it (any key order, white space, escapes)

The C++ tests build the same values and compare bytes (outbound) or decoded records (inbound).
"""
import base64
import json
import struct
import sys


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def framed(obj) -> bytes:
    body = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return struct.pack(">I", len(body)) + body


NONCE = bytes(range(32))
PUBLIC = bytes([4]) + bytes(range(1, 65))
SIG = bytes(range(200, 256)) + bytes(range(0, 16))
CAPS = {
    "alert_style": "banner",
    "previews": "unlocked",
    "time_sensitive": "not_entitled",
    "sound": True,
    "breakthrough_budget_exhausted": 3,
}

OUTBOUND = {
    "get": {"type": "get", "id": "abc"},
    "get_awkward_id": {"type": "get", "id": "a/b \"q\" \\ \u00e9 \u202e \U0001F600 \x1b"},
    "hello_full": {
        "type": "hello",
        "v": 1,
        "nonce": b64(NONCE),
        "helper_version": "velkoagent/1.4.2",
        "presence_key": {"alg": "ES256", "public": b64(PUBLIC)},
        "notifications_deliverable": True,
        "notify_caps": CAPS,
    },
    "hello_bare": {"type": "hello", "v": 1, "helper_version": "dev", "notifications_deliverable": False},
    "decide_allow": {
        "type": "decide",
        "id": "req-1",
        "action": "allow",
        "proof": {"alg": "ES256", "sig": b64(SIG)},
    },
    "decide_deny_note": {"type": "decide", "id": "req-2", "action": "deny", "guidance": "use /tmp/x instead, not ~/.ssh"},
    "decide_deny": {"type": "decide", "id": "req-3", "action": "deny"},
    "decide_deny_session": {"type": "decide", "id": "req-4", "action": "deny_session"},
    "status": {"type": "status", "notifications_deliverable": True},
    "status_caps": {"type": "status", "notifications_deliverable": False, "notify_caps": CAPS},
}

PRESENTATION = {
    "pv": 1,
    "title": "Run a command",
    "agent": {"display": "Claude Code", "display_mid": "Claude", "label": "claude", "tier": "verified"},
    "badge": {"class": "destroy", "text": "Deletes files"},
    "command": {"text": "rm -rf build/", "span": [0, 6]},
    "why": "Rule: no-rm",
    "where": "~/src/app",
    "lines": ["rm -rf build/", "in ~/src/app"],
    "deadline": "10:00",
    "auth_reason": "remove build output",
    "urgency": "high",
    "relevance": 0.75,
    "group": {"key": "claude:1", "label": "Claude Code \u2014 app"},
    "enrich": {
        "v": 1,
        "kind": "shell",
        "steps": [{"text": "rm -rf build/", "program": "rm", "span": [0, 2], "count": 1}],
        "why_plain": "deletes a folder",
    },
    "unknown_future_key": {"anything": [1, 2, 3]},
}

REQUEST_FULL = {
    "type": "request_full",
    "id": "req-9",
    "summary": "rm -rf build/",
    "detail": "Bash: rm -rf build/",
    "tool": "Bash",
    "harness": "claude-code",
    "cwd": "/home/dev/src/app",
    "rule": "no-rm",
    "expires_at": "2024-05-01T12:00:00.25+02:00",
    "allow_on_toast": True,
    "permission_mode": "default",
    "retry": False,
    "challenge": b64(NONCE),
    "agent_label": "Claude Code",
    "binary": "/bin/rm",
    "argv_head": "rm -rf",
    "verb_class": "destroy",
    "more_commands": 2,
    "opaque": ["a", "b"],
    "rule_title": "No rm",
    "rule_reason": "deletes files",
    "matched_on": "argv",
    "issued_at": "2024-05-01T09:59:30Z",
    "window_ms": 30000,
    "detail_cwd": "~/src/app",
    "presentation": PRESENTATION,
    "local_context": {"you_asked": "clean the build", "agent_reason": "stale output", "agent_says": "removing build/"},
    "tool_input": {"command": "rm -rf build/", "description": "clean", "timeout": 5000},
    "future_member": None,
}

INBOUND = {
    # Pretty-printed with the keys in reverse order, non-ASCII as \u escapes.
    "welcome_full": json.dumps(
        {"lock_screen_redaction": False, "guidance": True, "deny_only_reason": "No presence key \u2014 deny only",
         "enrolled": True, "v": 1, "type": "welcome"}, indent=3, ensure_ascii=True),
    "welcome_empty": json.dumps({"type": "welcome"}),
    "welcome_nulls": json.dumps({"type": "welcome", "v": None, "enrolled": None, "deny_only_reason": None,
                                 "guidance": None, "lock_screen_redaction": None}),
    "request_full": json.dumps(REQUEST_FULL, ensure_ascii=True),
    "request_same_as_request": json.dumps(dict(REQUEST_FULL, type="request")),
    "request_minimal": json.dumps({"type": "request", "id": "m", "expires_at": "2024-05-01T10:00:00Z"}),
    "resolved": json.dumps({"type": "resolved", "id": "r1", "status": "denied", "reason": "user"}),
    "resolved_empty_reason": json.dumps({"type": "resolved", "id": "r1", "status": "expired", "reason": ""}),
    "decide_result_ok": json.dumps({"type": "decide_result", "id": "d1", "ok": True}),
    "decide_result_no_ok": json.dumps({"type": "decide_result", "id": "d2", "error": "challenge mismatch"}),
    "error_without_error": json.dumps({"type": "error", "id": "e1"}),
    "error_empty": json.dumps({"type": "error", "id": "", "error": ""}),
    "unknown_capital": json.dumps({"type": "Welcome", "enrolled": "not even a bool"}),
    "unknown_challenge": json.dumps({"type": "challenge", "v": 1, "nonce": b64(NONCE)}),
}


def main() -> int:
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "outbound":
        for name, obj in OUTBOUND.items():
            print(name, framed(obj).hex())
    elif mode == "inbound":
        for name, text in INBOUND.items():
            print(name, b64(text.encode("utf-8")))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

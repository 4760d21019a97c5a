"""The auth frame: {"type":"auth","secret":...,"control":true,"capabilities":[...]}, keys in this order.

The network extension, which takes no control frames, sends {"type":"auth","secret":...} only.
"""
import hmac
import json

AUTH_KEYS = ["type", "secret", "control", "capabilities"]
NETWORK_AUTH_KEYS = ["type", "secret"]


class AuthResult:
    def __init__(self, ok, reason, capabilities=None, exact_keys=False):
        self.ok = ok
        self.reason = reason
        self.capabilities = capabilities or []
        self.exact_keys = exact_keys


def looks_like_auth(payload: bytes) -> bool:
    try:
        obj = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return False
    return isinstance(obj, dict) and obj.get("type") == "auth"


def check(payload: bytes, secret):
    """Checks one auth frame against the expected secret (text, or None when none is configured)."""
    try:
        text = payload.decode("utf-8")
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError) as exc:
        return AuthResult(False, "not JSON: %s" % exc)
    if not isinstance(pairs, list):
        return AuthResult(False, "not a JSON object")
    keys = [k for k, _ in pairs]
    obj = dict(pairs)
    exact = keys == AUTH_KEYS
    if obj.get("type") != "auth":
        return AuthResult(False, "first frame is not an auth frame")
    if not isinstance(obj.get("secret"), str):
        return AuthResult(False, "secret is not a string")
    if keys == NETWORK_AUTH_KEYS:
        if secret is None:
            return AuthResult(True, "network extension; no secret configured; not verified", [], True)
        if not hmac.compare_digest(obj["secret"].encode("utf-8"), secret.encode("utf-8")):
            return AuthResult(False, "wrong secret", [], True)
        return AuthResult(True, "network extension; secret matches", [], True)
    if obj.get("control") is not True:
        return AuthResult(False, "control is not true")
    caps = obj.get("capabilities")
    if not isinstance(caps, list) or not all(isinstance(c, str) for c in caps):
        return AuthResult(False, "capabilities is not an array of strings")
    if not exact:
        return AuthResult(False, "keys %s are not %s" % (keys, AUTH_KEYS), caps)
    if secret is None:
        return AuthResult(True, "no secret configured; not verified", caps, exact)
    if not hmac.compare_digest(obj["secret"].encode("utf-8"), secret.encode("utf-8")):
        return AuthResult(False, "wrong secret", caps, exact)
    return AuthResult(True, "secret matches", caps, exact)

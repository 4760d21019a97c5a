"""Control envelopes: a JSON object whose base64 body is authenticated with HMAC-SHA256."""
import base64
import hashlib
import hmac
import json


def build(body, key: bytes, mac_override=None, upper=False, alg="hmac-sha256") -> bytes:
    """body: a dict (serialised compactly) or bytes used as they are."""
    raw = body if isinstance(body, (bytes, bytearray)) else json.dumps(body, separators=(",", ":")).encode()
    mac = hmac.new(key, raw, hashlib.sha256).hexdigest()
    if upper:
        mac = mac.upper()
    if mac_override is not None:
        mac = mac_override
    envelope = {
        "type": "velko.control.v1",
        "v": 1,
        "alg": alg,
        "mac": mac,
        "body": base64.b64encode(bytes(raw)).decode("ascii"),
    }
    return json.dumps(envelope, separators=(",", ":")).encode()

"""Length framing of the daemon event socket: 4-byte unsigned big-endian length, then the payload."""
import struct

MAX_FRAME = 1_048_576  # largest payload either side may send


class FrameError(Exception):
    """The peer sent a length word that breaks the protocol."""


def encode(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def header(length: int) -> bytes:
    return struct.pack(">I", length)


class FrameCutter:
    """Cuts a byte stream into payloads. Keeps the bytes of an incomplete frame until more come."""

    def __init__(self, max_frame: int = MAX_FRAME):
        self.max_frame = max_frame
        self.pending = bytearray()

    def feed(self, data: bytes):
        self.pending += data
        frames = []
        while len(self.pending) >= 4:
            (length,) = struct.unpack(">I", self.pending[:4])
            if length == 0:
                raise FrameError("zero-length frame")
            if length > self.max_frame:
                raise FrameError("oversize frame (%d bytes)" % length)
            if len(self.pending) < 4 + length:
                break
            frames.append(bytes(self.pending[4:4 + length]))
            del self.pending[:4 + length]
        return frames

"""Deterministic media content of the catalogue's song files.

The content of a song file is a function of its file number alone, so a test
can check a downloaded (or partly downloaded) file byte for byte:

    key     = first 16 bytes of SHA-256(b"zant-service-sim/media/" + FileNumber as UTF-8)
    content = the AES-128-CTR key stream under that key, counter block starting
              at sixteen zero bytes and counting up as one 128-bit big-endian
              number (that is, AES-128-CTR encryption of zero bytes)

Byte o of a file is byte o % 16 of AES-128(key, (o // 16) as 16 big-endian
bytes); a file of size S is the first S bytes of the stream.

Unless the scenario's `media.real_songs` is false, the fixed songs are real
clips instead (realsongs.py), of the same sizes: a file then holds the clip's
bytes and its container's filler, still the same on every download. The
generated bulk songs always hold this synthetic content.

Files up to the scenario's `media.disk_max` bytes are written under the state
folder when first asked for and then served from disk (sendfile); larger ones
are never written: they are computed while they are sent, from any offset.
"""

import hashlib
import os
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_PREFIX = b"zant-service-sim/media/"
_CHUNK = 1 << 20
_ZEROS = bytes(_CHUNK)


def media_key(file_number):
    return hashlib.sha256(KEY_PREFIX + file_number.encode("utf-8")).digest()[:16]


class MediaStream:
    """Reads the content of one file from any offset, like a read-only binary file."""

    def __init__(self, file_number, size, name=None):
        self.size = size
        self.name = name or file_number
        self.closed = False
        self._key = media_key(file_number)
        self._out = bytearray(_CHUNK + 16)
        self.seek(0)

    def seek(self, pos, whence=0):
        if whence == 1:
            pos += self._pos
        elif whence == 2:
            pos += self.size
        pos = max(0, pos)
        self._pos = pos
        counter = (pos // 16).to_bytes(16, "big")
        self._enc = Cipher(algorithms.AES(self._key), modes.CTR(counter)).encryptor()
        skip = pos % 16
        if skip:
            self._enc.update_into(_ZEROS[:skip], self._out)
        return pos

    def tell(self):
        return self._pos

    def read(self, n=-1):
        left = self.size - self._pos
        if n is None or n < 0 or n > left:
            n = left
        parts = []
        while n > 0:
            step = min(n, _CHUNK)
            self._enc.update_into(memoryview(_ZEROS)[:step], self._out)
            parts.append(bytes(self._out[:step]))
            self._pos += step
            n -= step
        return b"".join(parts)

    def readinto_chunks(self, total):
        """Yields the next `total` bytes in chunks (memory views valid until the next one)."""
        while total > 0:
            step = min(total, _CHUNK)
            self._enc.update_into(memoryview(_ZEROS)[:step], self._out)
            self._pos += step
            total -= step
            yield memoryview(self._out)[:step]

    def close(self):
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MediaStore:
    """Writes media files on first use and remembers their digests."""

    def __init__(self):
        self._lock = threading.Lock()
        self._file_locks = {}
        self._digests = {}

    def _file_lock(self, path):
        with self._lock:
            return self._file_locks.setdefault(path, threading.Lock())

    def materialize(self, path, file_number, size, real=None):
        """Makes sure `path` holds the content of the file (the Layout `real` of a real
        song, else the synthetic content); cheap when it already does."""
        with self._file_lock(path):
            try:
                if os.path.getsize(path) == size:
                    return
            except OSError:
                pass
            os.makedirs(os.path.dirname(path), exist_ok=True)
            part = "%s.part-%d" % (path, os.getpid())
            with open(part, "wb") as out:
                stream = real.open() if real is not None else MediaStream(file_number, size)
                for chunk in stream.readinto_chunks(size):
                    out.write(chunk)
            os.replace(part, path)

    def sha256(self, file_number, size, length=None):
        """SHA-256 (hex) of the first `length` bytes (default all) of the file's content."""
        length = size if length is None else max(0, min(length, size))
        key = (file_number, length)
        with self._lock:
            if key in self._digests:
                return self._digests[key]
        digest = hashlib.sha256()
        for chunk in MediaStream(file_number, size).readinto_chunks(length):
            digest.update(chunk)
        value = digest.hexdigest()
        with self._lock:
            self._digests[key] = value
        return value

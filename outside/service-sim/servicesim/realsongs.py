"""Real, playable music videos for the catalogue's fixed songs.

Unless the scenario's `media.real_songs` is false, each fixed song file is a
short clip made with ffmpeg (a coloured test picture with the song's name and
a tone, in the container its catalogue entry names: MPEG-PS, MPEG-TS, MPEG-4,
Matroska), brought to the song's catalogue size with the container's own
filler, so the sizes the catalogue gives stay what they were:

    MPEG-4    a "free" box after the movie
    Matroska  a Void element at the end of the Segment (its size grown to match)
    MPEG-PS   padding-stream packets (stream id 0xBE) at a pack boundary halfway
    MPEG-TS   null packets (PID 0x1FFF) at a packet boundary halfway, and the
              last size % 188 bytes a cut-off null packet (demuxers stop there)

The filler sits halfway in the program streams so that both the start of the
file (where a player finds the streams) and its end (where it reads the last
time stamps for the duration) hold real packets. Every song thus decodes whole
and still has the same bytes on every download.

The clips are made once into a cache folder shared by every simulator of the
machine (see cache_dir), under a lock, each written to a work folder and
renamed into place, so simulators started at once never see half a clip.
A simulator reads the clips it uses into memory at start; the filler is never
stored: a song file is the clip's bytes and the filler, computed where asked.

How big a clip is depends on the song's size: 4 s at 320x240 for songs of
512 KB and more, smaller and shorter pictures for the small songs down to
1 s at 64x48 (a 4 KB song). A song too small for even the smallest clip keeps
the synthetic content of media.py (and its catalogue entry says so).

Song names reach ffmpeg only as the content of a text file it reads
(drawtext's textfile), never inside its filter text or the command line.
"""

import bisect
import concurrent.futures
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import threading

# The tiers of clips, largest first: (least song size, seconds, picture, frame rate,
# tone sample rate, font size, codec options by container).
_TIERS = [
    (512 * 1024, 4, "320x240", 25, 48000, 28, {
        "MPEG-PS": ["-c:v", "mpeg2video", "-g", "12", "-b:v", "600k", "-c:a", "mp2", "-b:a", "128k"],
        "MPEG-TS": ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-b:v", "400k",
                    "-c:a", "ac3", "-b:a", "128k"],
        "MPEG-4": ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-b:v", "400k",
                   "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"],
        "Matroska": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                     "-g", "25", "-b:v", "300k", "-c:a", "aac", "-b:a", "96k"],
    }),
    (24 * 1024, 4, "160x120", 10, 16000, 14, {
        "MPEG-PS": ["-c:v", "mpeg2video", "-q:v", "31", "-g", "10", "-c:a", "mp2", "-b:a", "16k",
                    "-ac", "1", "-packetsize", "512"],
        "MPEG-TS": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "45", "-g", "10",
                    "-c:a", "ac3", "-b:a", "32k", "-ac", "1"],
        "MPEG-4": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "45", "-g", "10",
                   "-c:a", "aac", "-b:a", "12k", "-ac", "1", "-movflags", "+faststart"],
        "Matroska": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                     "-crf", "45", "-g", "10", "-c:a", "aac", "-b:a", "12k", "-ac", "1"],
    }),
    (6 * 1024, 2, "96x64", 5, 16000, 10, {
        "MPEG-PS": ["-c:v", "mpeg2video", "-q:v", "31", "-g", "10", "-c:a", "mp2", "-b:a", "8k",
                    "-ac", "1", "-packetsize", "512"],
        "MPEG-TS": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "51", "-g", "10",
                    "-c:a", "ac3", "-b:a", "32k", "-ac", "1"],
        "MPEG-4": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "51", "-g", "10",
                   "-c:a", "aac", "-b:a", "8k", "-ac", "1", "-movflags", "+faststart"],
        "Matroska": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                     "-crf", "51", "-g", "10", "-c:a", "aac", "-b:a", "8k", "-ac", "1"],
    }),
    (0, 1, "64x48", 5, 16000, 0, {
        "MPEG-PS": ["-c:v", "mpeg2video", "-q:v", "31", "-g", "5", "-c:a", "mp2", "-b:a", "8k",
                    "-ac", "1", "-packetsize", "512"],
        "MPEG-TS": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "51", "-g", "5",
                    "-c:a", "ac3", "-b:a", "32k", "-ac", "1"],
        "MPEG-4": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "51", "-g", "5",
                   "-c:a", "aac", "-b:a", "8k", "-ac", "1", "-movflags", "+faststart"],
        "Matroska": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                     "-crf", "51", "-g", "5", "-c:a", "aac", "-b:a", "8k", "-ac", "1"],
    }),
]
_MUXERS = {"MPEG-PS": "mpeg", "MPEG-TS": "mpegts", "MPEG-4": "mp4", "Matroska": "matroska"}
# picture colours, one per song in turn
_COLOURS = ["0x1f4e79", "0x7b2d26", "0x2e6b30", "0x5b3a7a", "0x806000", "0x1d6b6b"]
_RECIPE_VERSION = "4"
_BLOCK = 256 * 1024  # what one FTP send takes at most


def cache_dir():
    """Where the clips are kept: $ZANT_SIM_MEDIA_CACHE, else $XDG_CACHE_HOME (or
    ~/.cache)/zantKova-sim-media."""
    folder = os.environ.get("ZANT_SIM_MEDIA_CACHE")
    if not folder:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        folder = os.path.join(base, "zantKova-sim-media")
    return os.path.realpath(folder)


# --- song files as segments: bytes, or a unit repeated

class Layout:
    """The bytes of one song file: a list of segments (unit bytes, repeat count)."""

    def __init__(self, segments):
        self.segments = [(bytes(unit), count) for unit, count in segments if unit and count > 0]
        self.starts = []
        pos = 0
        for unit, count in self.segments:
            self.starts.append(pos)
            pos += len(unit) * count
        self.size = pos
        self._blocks = {}
        self._lock = threading.Lock()
        self._digests = {}

    def _block(self, index):
        """The segment's unit repeated to at least a block's length (plus one unit)."""
        with self._lock:
            block = self._blocks.get(index)
            if block is None:
                unit, count = self.segments[index]
                block = unit * min(count, max(1, _BLOCK // len(unit) + 1))
                self._blocks[index] = block
            return block

    def view(self, pos, n):
        """Up to `n` bytes from `pos` (never crossing a segment), as a memory view."""
        index = bisect.bisect_right(self.starts, pos) - 1
        unit, count = self.segments[index]
        inside = pos - self.starts[index]
        left = len(unit) * count - inside
        block = self._block(index)
        offset = inside % len(unit)
        step = min(n, left, len(block) - offset)
        return memoryview(block)[offset:offset + step]

    def open(self, name=None):
        return LayoutStream(self, name)

    def sha256(self, length=None):
        """SHA-256 (hex) of the first `length` bytes (default all)."""
        length = self.size if length is None else max(0, min(length, self.size))
        with self._lock:
            if length in self._digests:
                return self._digests[length]
        digest = hashlib.sha256()
        for chunk in LayoutStream(self).readinto_chunks(length):
            digest.update(chunk)
        value = digest.hexdigest()
        with self._lock:
            self._digests[length] = value
        return value


class LayoutStream:
    """Reads a Layout from any offset, like a read-only binary file."""

    def __init__(self, layout, name=None):
        self.layout = layout
        self.size = layout.size
        self.name = name or "song"
        self.closed = False
        self._pos = 0

    def seek(self, pos, whence=0):
        if whence == 1:
            pos += self._pos
        elif whence == 2:
            pos += self.size
        self._pos = max(0, pos)
        return self._pos

    def tell(self):
        return self._pos

    def readinto_chunks(self, total):
        """Yields the next `total` bytes (or up to the end) in chunks."""
        total = max(0, min(total, self.size - self._pos))
        while total > 0:
            chunk = self.layout.view(self._pos, min(total, _BLOCK))
            self._pos += len(chunk)
            total -= len(chunk)
            yield chunk

    def read(self, n=-1):
        if n is None or n < 0:
            n = self.size
        return b"".join(bytes(c) for c in self.readinto_chunks(n))

    def close(self):
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- filler of each container

def _fill(unit_byte, length):
    """Segments of `length` bytes all `unit_byte`."""
    unit = bytes([unit_byte]) * 65536
    return [(unit, length // len(unit)), (unit[:length % len(unit)], 1)]


def _pad_mp4(clip, pad):
    if pad == 0:
        return [(clip, 1)]
    if pad < 8:
        return None
    if pad <= 0xFFFFFFFF:
        head = pad.to_bytes(4, "big") + b"free"
    elif pad >= 16:
        head = (1).to_bytes(4, "big") + b"free" + pad.to_bytes(8, "big")
    else:
        return None
    return [(clip, 1), (head, 1)] + _fill(0, pad - len(head))


def _vint_at(data, pos):
    """An EBML variable-length number at `pos`: (value, length, all ones)."""
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        raise ValueError("bad EBML number")
    value = first & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = (value << 8) | b
    return value, length, value == (1 << (7 * length)) - 1


def _pad_matroska(clip, pad):
    if pad == 0:
        return [(clip, 1)]
    if pad < 2:
        return None
    try:
        if clip[:4] != b"\x1a\x45\xdf\xa3":
            return None
        size, length, _ = _vint_at(clip, 4)
        segment = 4 + length + size
        if clip[segment:segment + 4] != b"\x18\x53\x80\x67":
            return None
        size, length, unknown = _vint_at(clip, segment + 4)
    except (ValueError, IndexError):
        return None
    data = segment + 4 + length
    if unknown:
        head = clip
    else:
        if data + size != len(clip) or size + pad >= (1 << (7 * length)) - 1:
            return None
        grown = (size + pad) | (1 << (7 * length))
        head = clip[:segment + 4] + grown.to_bytes(length, "big") + clip[data:]
    if pad - 2 <= 126:
        void = bytes([0xEC, 0x80 | (pad - 2)])
    elif pad >= 9:
        void = b"\xec\x01" + (pad - 9).to_bytes(7, "big")
    else:
        return None
    return [(head, 1), (void, 1)] + _fill(0, pad - len(void))


def _ps_padding(length):
    """One padding-stream packet of `length` bytes in all (6 to 65541)."""
    return b"\x00\x00\x01\xbe" + (length - 6).to_bytes(2, "big") + b"\xff" * (length - 6)


def _pad_mpeg_ps(clip, pad):
    if pad == 0:
        return [(clip, 1)]
    if pad < 6:
        return None
    cut = clip.find(b"\x00\x00\x01\xba", len(clip) // 2)
    if cut < 0:
        return None
    full = 65541
    count, rest = divmod(pad, full)
    tail = []
    if 0 < rest < 6:
        count -= 1
        rest += full
        tail = [_ps_padding(rest - 2048), _ps_padding(2048)]
    elif rest:
        tail = [_ps_padding(rest)]
    return [(clip[:cut], 1), (_ps_padding(full), count)] + [(t, 1) for t in tail] + [(clip[cut:], 1)]


_NULL_PACKET = b"\x47\x1f\xff\x10" + b"\xff" * 184


def _pad_mpeg_ts(clip, pad):
    if len(clip) % 188 or clip[:1] != b"\x47":
        return None
    cut = len(clip) // 376 * 188
    count, rest = divmod(pad, 188)
    return [(clip[:cut], 1), (_NULL_PACKET, count), (clip[cut:], 1), (_NULL_PACKET[:rest], 1)]


_PADDERS = {"MPEG-PS": _pad_mpeg_ps, "MPEG-TS": _pad_mpeg_ts, "MPEG-4": _pad_mp4,
            "Matroska": _pad_matroska}


def song_layout(container, clip, size):
    """The song file of `size` bytes made of `clip` and filler; None when it does not fit."""
    if len(clip) > size:
        return None
    segments = _PADDERS[container](clip, size - len(clip))
    return None if segments is None else Layout(segments)


# --- making the clips

def _font():
    """A font with the CJK characters of the song names, or None."""
    try:
        found = subprocess.run(["fc-match", "-f", "%{file}", "Noto Sans CJK SC"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return found if found and os.path.isfile(found) else None


def _recipe_key(entry, index, tier, font):
    text = json.dumps([_RECIPE_VERSION, entry["FileNumber"], entry.get("SongName", ""),
                       entry["MultimediaContainer"], index % len(_COLOURS), _TIERS[tier][:6],
                       bool(font)], ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def _make_clip(ffmpeg, font, folder, entry, index, tier):
    """Makes one clip into the cache (if not made before); its path."""
    _, seconds, picture_size, rate, sample_rate, font_size, codecs = _TIERS[tier]
    container = entry["MultimediaContainer"]
    ext = os.path.splitext(entry.get("FileName", ""))[1] or ".bin"
    path = os.path.join(folder, "%s-%s%s" % (entry["FileNumber"],
                                             _recipe_key(entry, index, tier, font), ext))
    if os.path.isfile(path) and os.path.getsize(path) > 0:
        return path
    work = os.path.join(folder, "work-%s-%d-%d" % (entry["FileNumber"], os.getpid(),
                                                   threading.get_ident()))
    os.makedirs(work, exist_ok=True)
    try:
        with open(os.path.join(work, "title.txt"), "w", encoding="utf-8") as title:
            title.write(entry.get("SongName", ""))
        picture = "color=c=%s:size=%s:rate=%d:duration=%d" % (
            _COLOURS[index % len(_COLOURS)], picture_size, rate, seconds)
        picture += ",drawgrid=w=16:h=16:t=1:c=white@0.3"
        if font and font_size:
            fontfile = font.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'")
            picture += ",drawtext=fontfile=%s:text='%%{pts\\:hms}':fontcolor=white:fontsize=%d:x=4:y=4" % (
                fontfile, max(8, font_size * 2 // 3))
            # textfile is relative to the working folder: no outside text in the filter
            picture += (",drawtext=fontfile=%s:textfile=title.txt:fontsize=%d:fontcolor=white"
                        ":box=1:boxcolor=black@0.5:x=(w-tw)/2:y=(h-th)/2" % (fontfile, font_size))
        tone = "sine=frequency=%d:sample_rate=%d:duration=%d" % (
            330 + 55 * (index % 6), sample_rate, seconds)
        out = os.path.join(work, "clip" + ext)
        done = subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-shortest",
                        "-threads", "1", *codecs[container],
                               # the same bytes on every machine: no random ids or dates
                               "-fflags", "+bitexact", "-flags:v", "+bitexact",
                               "-flags:a", "+bitexact", "-f", _MUXERS[container], out],
                              cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=120)
        if done.returncode != 0:
            raise RuntimeError("ffmpeg could not make song %s: %s" % (
                entry["FileNumber"], done.stderr.decode("utf-8", "replace").strip()[-500:]))
        os.replace(out, path)
        return path
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_clip(entry, index, size, folder=None):
    """The clip (its path) made for a song of `size` bytes in the first tier tried."""
    folder = folder or cache_dir()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _make_clip(shutil.which("ffmpeg"), _font(), folder, entry, index, _first_tier(size))


def _first_tier(size):
    for i, tier in enumerate(_TIERS):
        if size >= tier[0]:
            return i
    return len(_TIERS) - 1


def _song(ffmpeg, font, folder, entry, index, size):
    """(layout, seconds) of one song, trying smaller clips until one fits; None if none does."""
    for tier in range(_first_tier(size), len(_TIERS)):
        with open(_make_clip(ffmpeg, font, folder, entry, index, tier), "rb") as f:
            clip = f.read()
        layout = song_layout(entry["MultimediaContainer"], clip, size)
        if layout is not None:
            return layout, _TIERS[tier][1]
    return None


def _ordinal(entry, position):
    number = str(entry["FileNumber"])
    return int(number) if number.isdigit() else position


def make_real_songs(entries, sizes, folder=None):
    """The real song files of `entries` (catalogue entries), each of its size in `sizes`.

    Answers {file number: (Layout, seconds)}; songs no clip fits are left out.
    Raises when ffmpeg is missing or fails.
    """
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        raise RuntimeError("the real songs need ffmpeg (scripts/setup-deps), "
                           "or media.real_songs false (--synthetic-songs)")
    folder = folder or cache_dir()
    os.makedirs(folder, exist_ok=True)
    font = _font()
    entries = [e for e in entries if e.get("MultimediaContainer") in _MUXERS]
    # One simulator makes the missing clips while the others wait, then they all read them.
    with open(os.path.join(folder, "lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            workers = max(1, min(4, os.cpu_count() or 1))
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                # the colour follows the file number, so a song keeps its clip whatever else
                # the catalogue holds
                jobs = {entry["FileNumber"]: pool.submit(
                            _song, ffmpeg, font, folder, entry, _ordinal(entry, i),
                            sizes[entry["FileNumber"]])
                        for i, entry in enumerate(entries)}
                songs = {number: job.result() for number, job in jobs.items()}
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    return {number: song for number, song in songs.items() if song is not None}

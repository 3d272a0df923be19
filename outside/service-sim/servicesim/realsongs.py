"""Real, playable music videos for the catalogue's fixed songs.

With the scenario's `media.real_songs` set at start, each fixed song file is a
short clip made with ffmpeg: a coloured test picture with the song's name, a
tone, in the container its catalogue entry names (MPEG-PS, MPEG-TS, MPEG-4,
Matroska). The clips are made once into the state folder and reused on every
later start with the same recipe; the catalogue then gives their real sizes
and durations. The generated bulk songs keep their synthetic content (media.py).

Song names reach ffmpeg only as the content of a text file it reads
(drawtext's textfile), never inside its filter text or the command line.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess

SECONDS = 4
SIZE = "320x240"
# container: (ffmpeg muxer, codec options)
_RECIPES = {
    "MPEG-PS": ("mpeg", ["-c:v", "mpeg2video", "-g", "12", "-b:v", "600k", "-c:a", "mp2", "-b:a", "128k"]),
    "MPEG-TS": ("mpegts", ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-b:v", "400k",
                           "-c:a", "ac3", "-b:a", "128k"]),
    "MPEG-4": ("mp4", ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-b:v", "400k",
                       "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"]),
    "Matroska": ("matroska", ["-c:v", "libx265", "-preset", "ultrafast",
                              "-x265-params", "log-level=error", "-g", "25", "-b:v", "300k",
                              "-c:a", "aac", "-b:a", "96k"]),
}
# picture colours, one per song in turn
_COLOURS = ["0x1f4e79", "0x7b2d26", "0x2e6b30", "0x5b3a7a", "0x806000", "0x1d6b6b"]
_RECIPE_VERSION = "2"


def _font():
    """A font with the CJK characters of the song names, or None."""
    try:
        found = subprocess.run(["fc-match", "-f", "%{file}", "Noto Sans CJK SC"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return found if found and os.path.isfile(found) else None


def _recipe_key(entry, index):
    text = json.dumps([_RECIPE_VERSION, entry["FileNumber"], entry["SongName"],
                       entry["MultimediaContainer"], index % len(_COLOURS), SECONDS, SIZE],
                      ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def _make(ffmpeg, font, folder, entry, index):
    """Makes one clip (if not made before); its path."""
    muxer, codecs = _RECIPES[entry["MultimediaContainer"]]
    ext = os.path.splitext(entry["FileName"])[1] or ".bin"
    name = "%s-%s%s" % (entry["FileNumber"], _recipe_key(entry, index), ext)
    path = os.path.join(folder, name)
    if os.path.isfile(path) and os.path.getsize(path) > 0:
        return path
    work = os.path.join(folder, "work-%s-%d" % (entry["FileNumber"], os.getpid()))
    os.makedirs(work, exist_ok=True)
    try:
        with open(os.path.join(work, "title.txt"), "w", encoding="utf-8") as title:
            title.write(entry["SongName"])
        picture = "color=c=%s:size=%s:rate=25:duration=%d" % (
            _COLOURS[index % len(_COLOURS)], SIZE, SECONDS)
        picture += ",drawgrid=w=40:h=40:t=1:c=white@0.3"
        picture += ",drawtext=text='%{pts\\:hms}':fontcolor=white:fontsize=18:x=8:y=8"
        if font:
            # textfile is relative to the working folder: no outside text in the filter
            picture += (",drawtext=fontfile=%s:textfile=title.txt:fontsize=28:fontcolor=white"
                        ":box=1:boxcolor=black@0.5:x=(w-tw)/2:y=(h-th)/2" % font.replace(":", "\\:"))
        tone = "sine=frequency=%d:sample_rate=48000:duration=%d" % (330 + 55 * (index % 6), SECONDS)
        out = os.path.join(work, "clip" + ext)
        subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-shortest",
                        *codecs, "-f", muxer, out],
                       cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=120)
        os.replace(out, path)
        return path
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_real_songs(state_dir, entries):
    """Makes the clips of `entries` (catalogue entries) under the state folder.

    Answers {file number: path}. Raises when ffmpeg is missing or fails.
    """
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        raise RuntimeError("media.real_songs needs ffmpeg (scripts/setup-deps)")
    folder = os.path.join(state_dir, "real-songs")
    os.makedirs(folder, exist_ok=True)
    font = _font()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {entry["FileNumber"]: pool.submit(_make, ffmpeg, font, folder, entry, i)
                for i, entry in enumerate(entries)}
        return {number: job.result() for number, job in jobs.items()}


"""Starts every server of the simulated service, writes ready.json and lanemap.ini,
and runs until SIGTERM or SIGINT."""

import argparse
import collections
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from . import catalogue
from .control import ControlHandler
from .ftp import FtpServers
from .httpbase import HOST, Listener
from .media import MediaStore, MediaStream
from .realsongs import make_real_songs
from .portals import DetectHandler, PortalContext, PortalHandler
from .state import Service, default_scenario, merge_patch
from .web import WebHandler

PORTAL_PATH = "/gateway"
DETECT_PATH = "/detect"

# real: the Layout of the file's bytes when it is a real song (media.real_songs), or None
Media = collections.namedtuple("Media", "file_number size virtual fs_path ftp_path real")


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, made once per state folder."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    os.makedirs(folder, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key + ".tmp", "-out", cert + ".tmp", "-days", "3650",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key + ".tmp", 0o600)
    os.replace(key + ".tmp", key)
    os.replace(cert + ".tmp", cert)
    return cert, key


def write_atomic(path, text):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(tmp, path)


class Simulator:
    def __init__(self, state_dir, scenario, verbose=False):
        self.state_dir = state_dir
        self.verbose = verbose
        self.service = Service(state_dir, scenario)
        self.media = MediaStore()
        self.media_root = os.path.join(state_dir, "media")
        self._media_index = {}
        self.real_songs = {}  # file number -> Layout of its real song (media.real_songs)
        self._index_lock = threading.Lock()
        self.portals = []
        self.detect = None
        self.web = None
        self.control = None
        self.ftp = None
        self.cert_file = self.key_file = None
        self._lanemap_text = None
        self._closed_lock = threading.Lock()
        self._closed_socket = None  # held for ftp_closed_port

    # --- media

    def _rebuild_media_index(self, scenario):
        disk_max = int(scenario.get("media", {}).get("disk_max", 0) or 0)
        index = {}
        root = os.path.realpath(self.media_root)
        for file_number, entry in scenario.get("catalogue", {}).items():
            ftp_path = str(entry.get("FtpPath") or "")
            if not ftp_path:
                continue
            fs_path = os.path.normpath(os.path.join(root, ftp_path.lstrip("/")))
            if not fs_path.startswith(root + os.sep):
                continue
            size = catalogue.media_size(entry)
            real = self._real_song(file_number, size)
            index[fs_path] = Media(file_number, size, size > disk_max, fs_path, ftp_path, real)
            os.makedirs(os.path.dirname(fs_path), exist_ok=True)
        with self._index_lock:
            self._media_index = index

    def media_for_fs_path(self, path):
        with self._index_lock:
            return self._media_index.get(os.path.normpath(path))

    def media_names_in(self, folder):
        folder = os.path.normpath(folder)
        with self._index_lock:
            return [os.path.basename(p) for p in self._media_index
                    if os.path.dirname(p) == folder]

    def _real_song(self, file_number, size):
        """The real song's Layout, unless a patched size (MediaSize or FileSize) differs:
        that size is served with synthetic bytes."""
        real = self.real_songs.get(file_number)
        return real if real is not None and real.size == size else None

    def materialize(self, media):
        self.media.materialize(media.fs_path, media.file_number, media.size, media.real)

    def open_virtual(self, media, name):
        """A stream of a file too big to be written, from any offset."""
        if media.real is not None:
            return media.real.open(name)
        return MediaStream(media.file_number, media.size, name=name)

    def media_sha256(self, file_number, size, length):
        """SHA-256 of the first `length` bytes the FTP servers hand out for the file."""
        real = self._real_song(file_number, size)
        if real is not None:
            return real.sha256(length)
        return self.media.sha256(file_number, size, length)

    def _make_real_songs(self):
        """media.real_songs: the fixed songs become real clips of their catalogue sizes."""
        scenario = self.service.snapshot()
        if not scenario.get("media", {}).get("real_songs", True):
            return
        entries = [scenario["catalogue"][n] for n in catalogue.FIXED_FILE_NUMBERS
                   if n in scenario.get("catalogue", {})]
        sizes = {e["FileNumber"]: catalogue.media_size(e) for e in entries}
        songs = make_real_songs(entries, sizes)
        self.real_songs = {n: layout for n, (layout, _) in songs.items()}
        # MediaKind (our own): what a song file's bytes are; Duration: the clip's
        patch = {"catalogue": {e["FileNumber"]: (
            {"MediaKind": "real", "Duration": str(songs[e["FileNumber"]][1])}
            if e["FileNumber"] in songs else {"MediaKind": "synthetic"}) for e in entries}}
        with self.service.lock:
            self.service.start_scenario = merge_patch(self.service.start_scenario, patch)
            self.service.scenario = merge_patch(self.service.scenario, patch)

    def take_ftp_drop(self, index):
        """Byte count after which the next transfer of server `index` breaks, or None."""
        with self.service.lock:
            conf = self.service.scenario["ftp"][index]
            after = int(conf.get("drop_after") or 0)
            count = int(conf.get("drop_count") or 0)
            if after > 0 and count > 0:
                conf["drop_count"] = count - 1
                return after
            return None

    def take_ftp_corrupt(self, index, offset):
        """[first, end) of the bytes (counted from the transfer's start) that the next
        transfer of server `index` sends inverted, or None (corrupt_count transfers)."""
        with self.service.lock:
            conf = self.service.scenario["ftp"][index]
            count = int(conf.get("corrupt_count") or 0)
            first = int(conf.get("corrupt_at") or 0) - offset
            end = first + max(1, int(conf.get("corrupt_length") or 256))
            if count <= 0 or end <= 0:
                return None
            conf["corrupt_count"] = count - 1
            return max(0, first), end

    def ftp_port(self, index):
        return self.ftp.ports[index]

    def ftp_closed_port(self):
        """A port on HOST that refuses connections: bound and held, never listening."""
        with self._closed_lock:
            if self._closed_socket is None:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.bind((HOST, 0))
                self._closed_socket = sock
            return self._closed_socket.getsockname()[1]

    # --- addresses

    @property
    def web_base(self):
        return "http://%s:%d" % (HOST, self.web.port)

    def portal_is_open(self, index):
        return self.portals[index].is_open

    def ready_info(self):
        scenario = self.service.snapshot()
        return {
            "pid": os.getpid(),
            "state_dir": self.state_dir,
            "control": "http://%s:%d" % (HOST, self.control.port),
            "portals": [p.url(PORTAL_PATH) for p in self.portals],
            "detect": self.detect.url(DETECT_PATH),
            "web": self.web_base,
            "catalogue": self.web_base + "/catalogue",
            "cookie_domain": self.web.url("/"),
            "repeat_count": int(scenario.get("repeat_count", 2)),
            "ftp": [{"index": i, "number": int(conf.get("number", i + 1)), "host": HOST,
                     "port": port, "url": "ftp://%s:%d/" % (HOST, port)}
                    for i, (conf, port) in enumerate(zip(scenario["ftp"], self.ftp.ports))],
            "lanemap": os.path.join(self.state_dir, "lanemap.ini"),
            "tls_cert": self.cert_file,
            "media_root": self.media_root,
        }

    def _write_lanemap(self, scenario):
        text = ("; Service addresses for libLanemap, written by the service simulator.\n"
                "[Lanemap]\n"
                "ProtocolUrls=%s\n"
                "DetectUrl=%s\n"
                "CookieDomain=%s\n"
                "RepeatCount=%d\n"
                % (",".join(p.url(PORTAL_PATH) for p in self.portals),
                   self.detect.url(DETECT_PATH), self.web.url("/"),
                   int(scenario.get("repeat_count", 2))))
        if text != self._lanemap_text:
            write_atomic(os.path.join(self.state_dir, "lanemap.ini"), text)
            self._lanemap_text = text

    # --- life

    def _on_scenario(self, scenario):
        self._rebuild_media_index(scenario)
        for portal, conf in zip(self.portals, scenario["portals"]):
            portal.set_open(not conf.get("refuse"))
        self.detect.set_open(not scenario.get("detect", {}).get("unreachable"))
        self._write_lanemap(scenario)

    def start(self):
        self._make_real_songs()
        scenario = self.service.snapshot()
        os.makedirs(self.media_root, exist_ok=True)
        self._rebuild_media_index(scenario)
        self.cert_file, self.key_file = make_certificate(os.path.join(self.state_dir, "ftp-tls"))
        self.ftp = FtpServers(self, self.cert_file, self.key_file, self.verbose)

        self.control = Listener(ControlHandler, self, scenario["control"].get("port", 0),
                                self.verbose)
        self.web = Listener(WebHandler, self, scenario["web"].get("port", 0), self.verbose)
        self.detect = Listener(DetectHandler, self, scenario["detect"].get("port", 0),
                               self.verbose)
        self.portals = [Listener(PortalHandler, PortalContext(self, i), conf.get("port", 0),
                                 self.verbose)
                        for i, conf in enumerate(scenario["portals"])]
        self.control.open()
        self.web.open()
        for listener, closed in [(self.detect, scenario["detect"].get("unreachable"))] + \
                [(p, c.get("refuse")) for p, c in zip(self.portals, scenario["portals"])]:
            if closed:
                listener.reserve()
            else:
                listener.open()
        self._write_lanemap(scenario)
        self.service.addresses = self.ready_info()
        self.service.watch(self._on_scenario)
        write_atomic(os.path.join(self.state_dir, "ready.json"),
                     json.dumps(self.ready_info(), ensure_ascii=False, indent=2) + "\n")

    def run(self, stop_event):
        """Serves the FTP loop on this thread until `stop_event` is set (by a signal)."""
        idle = 0.2  # also how soon a stop request is noticed
        timeout = idle
        while not stop_event.is_set():
            soonest = self.ftp.poll(timeout)
            timeout = idle if soonest is None else max(0.0, min(idle, soonest))

    def stop(self):
        try:
            os.remove(os.path.join(self.state_dir, "ready.json"))
        except OSError:
            pass
        closers = [threading.Thread(target=l.close)
                   for l in [self.control, self.web, self.detect] + self.portals if l]
        for t in closers:
            t.start()
        if self.ftp is not None:
            self.ftp.close()
        if self._closed_socket is not None:
            self._closed_socket.close()
        for t in closers:
            t.join(2.0)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="service-sim",
        description="Local stand-in of the online song service: portals, detect page, "
                    "web catalogue, FTP servers and a control endpoint, all on 127.0.0.1.")
    parser.add_argument("--state", metavar="DIR",
                        help="folder for ready.json, lanemap.ini, the TLS certificate "
                             "and the generated media files")
    parser.add_argument("--scenario", metavar="FILE",
                        help="JSON merge patch applied to the default scenario at start")
    parser.add_argument("--print-default-scenario", action="store_true",
                        help="print the default scenario and exit")
    songs = parser.add_mutually_exclusive_group()
    songs.add_argument("--real-songs", dest="real_songs", action="store_true", default=None,
                       help="the fixed songs are real clips made with ffmpeg (media.real_songs, "
                            "the default)")
    songs.add_argument("--synthetic-songs", dest="real_songs", action="store_false",
                       help="every song file holds synthetic bytes (media.real_songs false)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)
    if not args.print_default_scenario and not args.state:
        parser.error("--state DIR is required")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    scenario = default_scenario()
    if args.print_default_scenario:
        try:
            sys.stdout.write(json.dumps(scenario, ensure_ascii=False, indent=2) + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            pass
        return 0
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = merge_patch(scenario, json.load(f))
    if args.real_songs is not None:
        scenario = merge_patch(scenario, {"media": {"real_songs": args.real_songs}})

    state_dir = os.path.realpath(args.state)
    os.makedirs(state_dir, exist_ok=True)
    try:
        os.remove(os.path.join(state_dir, "ready.json"))
    except OSError:
        pass

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    sim = Simulator(state_dir, scenario, args.verbose)
    started = time.monotonic()
    try:
        sim.start()
        if args.verbose:
            sys.stderr.write("service-sim ready in %.3f s: %s\n"
                             % (time.monotonic() - started,
                                os.path.join(state_dir, "ready.json")))
        sim.run(stop)
    finally:
        sim.stop()
    return 0

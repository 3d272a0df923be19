"""The FTP servers that hand out the catalogue's media files.

One pyftpdlib server per scenario entry, all on one IO loop.  Each server reads
its entry of the scenario afresh for every connection and transfer, so account,
TLS, bandwidth and faults can change while it runs.
"""

import logging
import os
import stat as stat_module
import time

from pyftpdlib.authorizers import AuthenticationFailed
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

from .httpbase import HOST
from .media import MediaStream
from .realsongs import LayoutStream

logger = logging.getLogger("service-sim.ftp")

_TLS_COMMANDS = ("AUTH", "PBSZ", "PROT")
_STARTED = int(time.time())


class SimFS(AbstractedFS):
    """The media folder, with catalogue files that appear on first use.

    Small files are written on disk when first asked for (SIZE or RETR); big ones
    stay virtual and are computed while they are sent.
    """

    def _media(self, path):
        return self.cmd_channel.sim.media_for_fs_path(path)

    def _ensure(self, path):
        media = self._media(path)
        if media is not None and not media.virtual:
            self.cmd_channel.sim.materialize(media)
        return media

    def open(self, filename, mode):
        media = self._ensure(filename)
        if media is not None and media.virtual and "r" in mode and "+" not in mode:
            return self.cmd_channel.sim.open_virtual(media, filename)
        return super().open(filename, mode)

    def isfile(self, path):
        return self._media(path) is not None or super().isfile(path)

    def lexists(self, path):
        return self._media(path) is not None or super().lexists(path)

    def getsize(self, path):
        media = self._ensure(path)
        if media is not None and media.virtual:
            return media.size
        return super().getsize(path)

    def _virtual_stat(self, media):
        now = int(time.time())
        return os.stat_result((stat_module.S_IFREG | 0o444, 0, 0, 1, 0, 0, media.size,
                               now, _STARTED, _STARTED))

    # MDTM: a catalogue file keeps one time while the simulator runs (a client
    # compares it between attempts to notice a replaced file).
    def getmtime(self, path):
        media = self._ensure(path)
        if media is not None and media.virtual:
            return _STARTED
        return super().getmtime(path)

    # A listing must not generate every file of a folder: media files are described
    # from the catalogue, whether they are on disk yet or not.
    def stat(self, path):
        media = self._media(path)
        return self._virtual_stat(media) if media is not None else super().stat(path)

    def lstat(self, path):
        media = self._media(path)
        return self._virtual_stat(media) if media is not None else super().lstat(path)

    def listdir(self, path):
        names = set(super().listdir(path))
        names.update(self.cmd_channel.sim.media_names_in(path))
        return sorted(n for n in names if ".part-" not in n)


class SimAuthorizer:
    """One account per server, read from the scenario at every login."""

    def __init__(self, sim, index, home):
        self.sim = sim
        self.index = index
        self.home = home

    def _conf(self):
        return self.sim.service.get("ftp", self.index, default={})

    def validate_authentication(self, username, password, handler):
        conf = self._conf()
        if conf.get("refuse_login") or username != str(conf.get("user")) \
                or password != str(conf.get("password")):
            raise AuthenticationFailed("Authentication failed.")

    def get_home_dir(self, username):
        return self.home

    def has_user(self, username):
        return username == str(self._conf().get("user"))

    def has_perm(self, username, perm, path=None):
        return perm in "elr"

    def get_perms(self, username):
        return "elr"

    def get_msg_login(self, username):
        return "Login successful."

    def get_msg_quit(self, username):
        return "Goodbye."

    def impersonate_user(self, username, password):
        pass

    def terminate_impersonation(self, username):
        pass


class ServerThrottle:
    """A server's bandwidth, shared by all its data connections.

    Each chunk sent books its share of the line: the line is free again at
    `free_at`; a channel that runs ahead of it pauses until then.
    """

    def __init__(self):
        self.free_at = 0.0

    def book(self, sent, limit):
        """Seconds the sender should pause after sending `sent` bytes."""
        now = time.monotonic()
        self.free_at = max(self.free_at, now) + sent / float(limit)
        return self.free_at - now


class SimDTPHandler(TLS_DTPHandler):
    """Data channel with the server's bandwidth limit and a planned drop after some bytes."""

    _sim_limit = 0
    _sim_drop_left = None
    _sim_corrupt = None  # [first, end) of the bytes this transfer sends inverted
    _sim_sent = 0
    _sim_wakeup = None
    _sim_recorded = False

    def readable(self):
        # A client may start the TLS handshake on the data connection before it sends
        # RETR; the plain handler would take that early read as a dead channel.
        if self._ssl_accepting:
            return True
        return super().readable()

    def use_sendfile(self):
        if self._sim_limit or self._sim_drop_left is not None or self._sim_corrupt is not None:
            return False
        return super().use_sendfile()

    def push_with_producer(self, producer):
        channel = self.cmd_channel
        self._sim_limit = max(0, int(channel.conf().get("limit") or 0))
        self._sim_drop_left, channel.sim_drop_next = channel.sim_drop_next, None
        self._sim_corrupt, channel.sim_corrupt_next = channel.sim_corrupt_next, None
        if self._sim_limit:
            self.ac_out_buffer_size = max(1024, min(65536, self._sim_limit // 10))
        elif isinstance(self.file_obj, (MediaStream, LayoutStream)):
            self.ac_out_buffer_size = 256 * 1024
            producer.buffer_size = 256 * 1024
        super().push_with_producer(producer)

    def send(self, data):
        if self._sim_drop_left is not None:
            data = data[: self._sim_drop_left]
        if self._sim_corrupt is not None:
            data = self._corrupted(data)
        sent = super().send(data)
        self._sim_sent += sent
        if self._sim_drop_left is not None:
            self._sim_drop_left -= sent
            if self._sim_drop_left <= 0:
                self._sim_drop_left = None
                reply = self.cmd_channel.conf().get("drop_reply") \
                    or "426 Connection closed; transfer aborted."
                self._resp = (str(reply), logger.info)
                self.close()
                return sent
        if self._sim_limit and sent:
            self._throttle(sent)
        return sent

    def _corrupted(self, data):
        first, end = self._sim_corrupt
        lo, hi = max(first, self._sim_sent), min(end, self._sim_sent + len(data))
        if lo >= hi:
            return data
        out = bytearray(data)
        for i in range(lo - self._sim_sent, hi - self._sim_sent):
            out[i] ^= 0xFF
        return bytes(out)

    def _throttle(self, sent):
        ahead = self.cmd_channel.throttle.book(sent, self._sim_limit)
        if ahead > 0.005 and not self._closed:
            self.del_channel()
            self._sim_wakeup = self.ioloop.call_later(ahead, self._wake,
                                                      _errback=self.handle_error)

    def _wake(self):
        self._sim_wakeup = None
        if not self._closed:
            self.add_channel(events=self.ioloop.WRITE)

    def close(self):
        if self._sim_wakeup is not None and not self._sim_wakeup.cancelled:
            self._sim_wakeup.cancel()
        if not self._closed and not self._sim_recorded and self.file_obj is not None \
                and not self.receive:
            # logged before the closing reply (226 or 426) goes out; a TLS channel
            # comes here again once its shutdown is done
            self._sim_recorded = True
            self.cmd_channel.record_transfer(self.file_obj.name, self.get_transmitted_bytes(),
                                             self.transfer_finished)
        super().close()


class SimFTPHandler(TLS_FTPHandler):
    """Control channel; subclassed per server with `sim` and `index` set."""

    sim = None
    index = 0
    throttle = None
    dtp_handler = SimDTPHandler
    abstracted_fs = SimFS
    auth_failed_timeout = 0.2
    banner = "zantKova service simulator FTP ready."
    sim_drop_next = None
    sim_corrupt_next = None
    _sim_rest = 0

    def conf(self):
        return self.sim.service.get("ftp", self.index, default={})

    def _record(self, **entry):
        entry.update(kind="ftp", server=self.index)
        self.sim.service.record(entry)

    def pre_process_command(self, line, cmd, arg):
        conf = self.conf()
        commands = dict(type(self).proto_cmds)
        if conf.get("no_size"):
            commands.pop("SIZE", None)
        if conf.get("tls"):
            self._extra_feats = ["AUTH TLS", "AUTH SSL", "PBSZ", "PROT"]
        else:
            for name in _TLS_COMMANDS:
                commands.pop(name, None)
            self._extra_feats = []
        self.proto_cmds = commands
        self._record(command=cmd, arg="******" if cmd == "PASS" else arg)
        return super().pre_process_command(line, cmd, arg)

    def ftp_RETR(self, file):
        self._sim_rest = self._restart_position
        drop = self.sim.take_ftp_drop(self.index)
        self.sim_drop_next = drop
        self.sim_corrupt_next = self.sim.take_ftp_corrupt(self.index, self._sim_rest)
        return super().ftp_RETR(file)

    def on_login(self, username):
        self._record(command="LOGIN", user=username, ok=True)

    def on_login_failed(self, username, password):
        self._record(command="LOGIN", user=username, ok=False)

    def record_transfer(self, filename, sent, completed):
        try:
            path = self.fs.fs2ftp(filename) if self.fs is not None else filename
        except Exception:
            path = filename
        self._record(command="TRANSFER", file=path, offset=self._sim_rest, bytes=sent,
                     completed=bool(completed))


class FtpServers:
    """All FTP servers of the scenario, served by one IO loop on the calling thread."""

    def __init__(self, sim, cert_file, key_file, verbose=False):
        self.sim = sim
        self.ioloop = IOLoop()
        self.servers = []
        self.ports = []
        pyftpd_logger = logging.getLogger("pyftpdlib")
        pyftpd_logger.setLevel(logging.DEBUG if verbose else logging.WARNING)
        if not pyftpd_logger.handlers:
            pyftpd_logger.addHandler(logging.StreamHandler())
        for index, conf in enumerate(sim.service.get("ftp", default=[])):
            handler = type("SimFTPHandler%d" % index, (SimFTPHandler,), {
                "sim": sim,
                "index": index,
                "certfile": cert_file,
                "keyfile": key_file,
                "ssl_context": None,
                "throttle": ServerThrottle(),
                "authorizer": SimAuthorizer(sim, index, sim.media_root),
            })
            server = FTPServer((HOST, int(conf.get("port") or 0)), handler, ioloop=self.ioloop)
            self.servers.append(server)
            self.ports.append(server.address[1])

    def poll(self, timeout):
        """One pass of the loop: waits at most `timeout` seconds."""
        soonest = self.ioloop.loop(timeout=timeout, blocking=False)
        return soonest

    def close(self):
        for server in self.servers:
            try:
                server.close_all()
            except Exception:
                pass

"""HTTP plumbing shared by the portals, the detect page, the web site and the control endpoint."""

import http.server
import json
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that went away, or a connection we cut on purpose: nothing to report.
        if self.verbose:
            super().handle_error(request, client_address)


class Listener:
    """One HTTP server on a fixed loopback port.

    Closing it releases the port, so clients meet a refused connection, as with a
    portal that is down; opening it again binds the same port.
    """

    def __init__(self, handler_class, context, port=0, verbose=False):
        self.handler_class = handler_class
        self.context = context
        self.port = port
        self.verbose = verbose
        self._server = None
        self._thread = None
        self._lock = threading.Lock()

    @property
    def is_open(self):
        return self._server is not None

    def open(self):
        with self._lock:
            if self._server is not None:
                return
            server = _Server((HOST, self.port), self.handler_class)
            server.context = self.context
            server.verbose = self.verbose
            self.port = server.server_address[1]
            self._server = server
            self._thread = threading.Thread(target=server.serve_forever,
                                            kwargs={"poll_interval": 0.05}, daemon=True)
            self._thread.start()

    def close(self):
        with self._lock:
            server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()

    def reserve(self):
        """Binds a port without serving (for a listener that starts closed)."""
        if self.port == 0:
            sock = socket.socket()
            sock.bind((HOST, 0))
            self.port = sock.getsockname()[1]
            sock.close()

    def set_open(self, wanted):
        if wanted and not self.is_open:
            self.open()
        elif not wanted and self.is_open:
            self.close()

    def url(self, path="/"):
        return "http://%s:%d%s" % (HOST, self.port, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Apache"

    def version_string(self):
        return self.server_version

    @property
    def context(self):
        return self.server.context

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def header_dict(self):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        return headers

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_body(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, headers=()):
        body = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        self.send_body(status, body, "application/json; charset=utf-8", headers)

    def cut_connection(self):
        """Drops the connection without an answer (the peer sees a reset)."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    @staticmethod
    def pause(delay_ms):
        if delay_ms:
            time.sleep(float(delay_ms) / 1000.0)

"""The control endpoint: tests read what the service received and change its scenario.

Plain HTTP with JSON bodies (see README.md for the shapes):

    GET  /ready                  the addresses (same content as ready.json)
    GET  /scenario               the scenario in force
    POST /scenario               body: a JSON merge patch; answers the new scenario
    POST /reset                  back to the start-up scenario; sessions and log cleared
    GET  /requests               ?since=SEQ&kind=KIND&command=CMD
    POST /requests/clear         empties the log (sequence numbers go on)
    GET  /media/FILENUMBER       ?length=N: size, FTP path and SHA-256 of the content
    GET  /sessions               session ids, their users, and each user's active session
"""

import copy
import json
import urllib.parse

from . import catalogue
from .httpbase import Handler


class ControlHandler(Handler):

    def _query(self):
        parts = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query).items()}
        return urllib.parse.unquote(parts.path), query

    def _json_body(self):
        raw = self.read_body()
        return json.loads(raw.decode("utf-8")) if raw.strip() else {}

    def do_GET(self):
        sim = self.context
        path, query = self._query()
        if path == "/ready":
            self.send_json(200, sim.ready_info())
        elif path == "/scenario":
            self.send_json(200, sim.service.snapshot())
        elif path == "/requests":
            try:
                since = int(query.get("since", "0"))
            except ValueError:
                since = 0
            items, last = sim.service.requests(since, query.get("kind"), query.get("command"))
            self.send_json(200, {"next": last, "requests": items})
        elif path.startswith("/media/"):
            self._media(sim, path[len("/media/"):], query)
        elif path == "/sessions":
            with sim.service.lock:
                value = {"sessions": copy.deepcopy(sim.service.sessions),
                         "active": dict(sim.service.active_session)}
            self.send_json(200, value)
        else:
            self.send_json(404, {"error": "unknown path"})

    def do_POST(self):
        sim = self.context
        path, _ = self._query()
        try:
            body = self._json_body()
        except ValueError as err:
            self.send_json(400, {"error": "body is not JSON: %s" % err})
            return
        if path == "/scenario":
            if not isinstance(body, dict):
                self.send_json(400, {"error": "a patch is a JSON object"})
                return
            self.send_json(200, sim.service.apply_patch(body))
        elif path == "/reset":
            sim.service.reset()
            self.send_json(200, {"ok": True})
        elif path == "/requests/clear":
            self.send_json(200, {"next": sim.service.clear_requests()})
        else:
            self.send_json(404, {"error": "unknown path"})

    def _media(self, sim, file_number, query):
        entry = sim.service.get("catalogue", file_number)
        if entry is None:
            self.send_json(404, {"error": "no such file number"})
            return
        size = catalogue.media_size(entry)
        length = size
        if "length" in query:
            try:
                length = max(0, min(size, int(query["length"])))
            except ValueError:
                pass
        self.send_json(200, {
            "FileNumber": file_number,
            "FileSize": str(entry.get("FileSize", "")),
            "MediaSize": size,
            "FtpPath": entry.get("FtpPath"),
            "Length": length,
            "Sha256": sim.media_sha256(file_number, size, length),
        })

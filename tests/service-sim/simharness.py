"""Starts and stops the service simulator for the tests of this folder."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.environ.get("SERVICE_SIM_DIR",
                         os.path.join(HERE, os.pardir, os.pardir, "outside", "service-sim"))
SIM = os.path.join(SIM_DIR, "service-sim")
sys.path.insert(0, SIM_DIR)


class Simulator:
    """One running simulator in a temporary state folder."""

    def __init__(self, scenario=None, env=None):
        self.state = tempfile.mkdtemp(prefix="service-sim-test-")
        self.scenario_file = None
        args = [SIM, "--state", self.state]
        if scenario is not None:
            self.scenario_file = os.path.join(self.state, "scenario.json")
            with open(self.scenario_file, "w", encoding="utf-8") as f:
                json.dump(scenario, f, ensure_ascii=False)
            args += ["--scenario", self.scenario_file]
        started = time.monotonic()
        self.proc = subprocess.Popen(args, stderr=subprocess.PIPE,
                                     env=None if env is None else {**os.environ, **env})
        ready = os.path.join(self.state, "ready.json")
        while not os.path.exists(ready):
            if self.proc.poll() is not None:
                raise RuntimeError("simulator exited: %s" % self.proc.stderr.read().decode())
            # the real songs are made with ffmpeg at the first start of the machine
            limit = 60 if (scenario or {}).get("media", {}).get("real_songs", True) else 10
            if time.monotonic() - started > limit:
                self.proc.kill()
                raise RuntimeError("simulator not ready after %d s" % limit)
            time.sleep(0.02)
        self.startup_seconds = time.monotonic() - started
        with open(ready, encoding="utf-8") as f:
            self.ready = json.load(f)

    # --- control endpoint

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.ready["control"] + path, data=data,
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def patch(self, patch):
        return self.control("/scenario", patch)

    def reset(self):
        return self.control("/reset", {})

    def requests(self, since=0, kind=None, command=None):
        query = {"since": since}
        if kind:
            query["kind"] = kind
        if command:
            query["command"] = command
        return self.control("/requests?" + urllib.parse.urlencode(query))["requests"]

    def media(self, file_number, length=None):
        suffix = "" if length is None else "?length=%d" % length
        return self.control("/media/%s%s" % (urllib.parse.quote(file_number), suffix))

    # --- end

    def stop(self, timeout=5):
        """SIGTERM; answers the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.state, ignore_errors=True)


def post_command(portal_url, command, params, cookie=None, timeout=20):
    """One command as the program posts it; answers (status, headers, body text)."""
    body = urllib.parse.urlencode({"VER": "6.0", "CMD": command,
                                   "PARAMS": json.dumps(params, ensure_ascii=False,
                                                        separators=(",", ":"))})
    request = urllib.request.Request(portal_url, data=body.encode("ascii"), method="POST")
    request.add_header("Content-Type", "application/x-www-form-urlencoded")
    if cookie:
        request.add_header("Cookie", "PHPSESSID=" + cookie)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return answer.status, answer.headers, answer.read().decode("utf-8")


def session_from(headers):
    for value in headers.get_all("Set-Cookie") or []:
        name, _, rest = value.partition("=")
        if name.strip() == "PHPSESSID":
            return rest.split(";")[0]
    return None


def decrypt_account(account, key):
    from servicesim.crypto import hex_des_decrypt
    fields = {}
    for name in ("ServerName", "ServerIp", "Port", "UserName", "Passwd"):
        fields[name] = hex_des_decrypt(account[name], key)
    return fields

"""Smoke test: start the simulator, sign in and download one song with a broken first
transfer and a resume, all with plain curl, check the content, stop it."""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import urllib.parse

from simharness import Simulator, decrypt_account

FILE_NUMBER = "100006"  # a 1 MiB song file
BREAK_AFTER = 300000


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "30"] + list(args),
                          capture_output=True, text=True)


def post(portal, jar, command, params):
    result = curl("-c", jar, "-b", jar, "--data-urlencode", "VER=6.0",
                  "--data-urlencode", "CMD=" + command,
                  "--data-urlencode", "PARAMS=" + json.dumps(params, ensure_ascii=False),
                  portal)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    sim = Simulator()
    try:
        print("started in %.3f s" % sim.startup_seconds)
        portal = sim.ready["portals"][0]
        jar = os.path.join(sim.state, "cookies.txt")

        config = post(portal, jar, "GET_APPCONFIG",
                      {"ExeInfo": {"FileName": "zantKova", "FileVersion": "3.0.3.0"}})
        key = config["AppFor"]
        with open(jar, encoding="utf-8") as f:
            session = re.search(r"PHPSESSID\s+(\w+)", f.read()).group(1)

        login = post(portal, jar, "DO_LOGIN",
                     {"UserName": "demo", "Password": "demo123", "ExeName": "zantKova",
                      "VerInfo": "3.0.3.0", "ReferId": "0", "UnionId": "0"})
        assert login["Code"] == "1", login
        user_id = login["UserInfo"]["UserId"]
        seen = sim.requests(command="DO_LOGIN")[-1]
        assert seen["headers"]["Cookie"] == "PHPSESSID=" + session, seen["headers"]
        assert seen["params"]["UserName"] == "demo"

        address = post(portal, jar, "GET_DOWNSONGADDR",
                       {"FileNumber": FILE_NUMBER, "UserId": user_id})
        assert address["Rights"]["Code"] == "1", address
        account = decrypt_account(address["DownAccount"], key)
        server = sim.ready["ftp"][[s["number"] for s in sim.ready["ftp"]].index(
            int(address["DownAccount"]["ServerNumber"]))]
        assert int(account["Port"]) == server["port"]
        url = "ftp://%s:%s%s" % (account["ServerIp"], account["Port"],
                                 urllib.parse.quote(address["FileUrl"]))
        user = "%s:%s" % (account["UserName"], account["Passwd"])

        # the first transfer breaks after BREAK_AFTER bytes
        drops = [{} for _ in sim.ready["ftp"]]
        drops[server["index"]] = {"drop_after": BREAK_AFTER, "drop_count": 1}
        sim.patch({"ftp": drops})
        target = os.path.join(sim.state, "download.td")
        first = curl("-u", user, "-o", target, url)
        assert first.returncode != 0, "the broken transfer must fail"
        assert os.path.getsize(target) == BREAK_AFTER, os.path.getsize(target)
        assert sha256_of(target) == sim.media(FILE_NUMBER, BREAK_AFTER)["Sha256"]

        second = curl("-u", user, "-C", "-", "-o", target, url)
        assert second.returncode == 0, second.stderr
        expected = sim.media(FILE_NUMBER)
        assert os.path.getsize(target) == expected["MediaSize"]
        assert sha256_of(target) == expected["Sha256"], "content differs"

        transfers = [e for e in sim.requests(kind="ftp") if e["command"] == "TRANSFER"]
        assert [(t["offset"], t["completed"]) for t in transfers] == \
            [(0, False), (BREAK_AFTER, True)], transfers

        ports = [sim.ready["ftp"][0]["port"], int(urllib.parse.urlsplit(portal).port)]
        code = sim.stop()
        assert code == 0, "exit code %s" % code
        assert not os.path.exists(os.path.join(sim.state, "ready.json"))
        for port in ports:
            with socket.socket() as probe:
                assert probe.connect_ex(("127.0.0.1", port)) != 0, "port %d still open" % port
        print("smoke test passed")
        return 0
    finally:
        sim.cleanup()


if __name__ == "__main__":
    sys.exit(main())

"""The simulator's own checks: protocol answers, sessions, faults, FTP, media content.

One simulator serves the whole module; every test starts from POST /reset.
"""

import concurrent.futures
import ftplib
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from simharness import Simulator, decrypt_account, post_command, session_from
from servicesim.crypto import hex_des_decrypt, hex_des_encrypt
from servicesim import catalogue, realsongs
from servicesim.media import MediaStream, media_key

SIM = None
KEY = "SimKey62"


def setUpModule():
    global SIM
    SIM = Simulator()


def tearDownModule():
    SIM.cleanup()


def portal(i=0):
    return SIM.ready["portals"][i]


def command(name, params, cookie=None, portal_index=0):
    status, headers, body = post_command(portal(portal_index), name, params, cookie)
    return json.loads(body), headers


def scalars_not_strings(value, path=""):
    if isinstance(value, dict):
        return sum((scalars_not_strings(v, path + "." + k) for k, v in value.items()), [])
    if isinstance(value, list):
        return sum((scalars_not_strings(v, "%s[%d]" % (path, i))
                    for i, v in enumerate(value)), [])
    return [] if isinstance(value, str) else [path]


def login(name="demo", password="demo123", cookie=None):
    answer, headers = command("DO_LOGIN", {"UserName": name, "Password": password,
                                           "ExeName": "zantKova", "VerInfo": "t",
                                           "ReferId": "0", "UnionId": "0"}, cookie)
    return answer, cookie or session_from(headers)


def status(user_id, cookie, online="1", request="0"):
    answer, _ = command("NOTIFY_MYSTATUS", {
        "UserId": user_id, "IsOnlne": online, "OnlSecond": "20", "VipSecond": "0",
        "IdleSecond": "0", "ActualSpeed": "0", "Traffic": "", "Request": request}, cookie)
    return answer


def ftp_for(file_number, user_id="1003"):
    """(ftplib connection logged in with the handed-out account, directory, file name)."""
    answer, _ = command("GET_DOWNSONGADDR", {"FileNumber": file_number, "UserId": user_id})
    account = decrypt_account(answer["DownAccount"], KEY)
    ftp = ftplib.FTP()
    ftp.connect(account["ServerIp"], int(account["Port"]), timeout=10)
    ftp.login(account["UserName"], account["Passwd"])
    ftp.voidcmd("TYPE I")
    directory, _, name = answer["FileUrl"].rpartition("/")
    ftp.cwd("/")
    ftp.cwd(directory)
    return ftp, name, answer


class SimTest(unittest.TestCase):
    def setUp(self):
        SIM.reset()


class StartupTest(SimTest):
    def test_ready_and_lanemap(self):
        ready = SIM.ready
        self.assertEqual(len(ready["portals"]), 3)
        self.assertEqual(len(ready["ftp"]), 2)
        for url in ready["portals"] + [ready["detect"], ready["web"], ready["control"]]:
            self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        with open(ready["lanemap"], encoding="utf-8") as f:
            text = f.read()
        self.assertIn("[Lanemap]\n", text)
        self.assertIn("ProtocolUrls=%s\n" % ",".join(ready["portals"]), text)
        self.assertIn("DetectUrl=%s\n" % ready["detect"], text)
        self.assertIn("CookieDomain=%s\n" % ready["cookie_domain"], text)
        self.assertIn("RepeatCount=2\n", text)

        SIM.patch({"repeat_count": 0})
        with open(ready["lanemap"], encoding="utf-8") as f:
            self.assertIn("RepeatCount=0\n", f.read())

    def test_listens_on_loopback_only(self):
        pid = SIM.ready["pid"]
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                        listening.append(fields[1].split(":")[0])
        self.assertGreaterEqual(len(listening), 8)  # 3 portals, detect, web, control, 2 FTP
        self.assertEqual(set(listening), {"0100007F"})  # 127.0.0.1


class CommandTest(SimTest):
    REQUESTS = [
        ("GET_APPCONFIG", {"ExeInfo": {"FileName": "zantKova", "FileVersion": "1"}},
         ["AppFor", "AppUrls", "AppFrequency", "UpgradeInfo"]),
        ("GET_MYINFO", {"UserId": "1002"},
         ["UserId", "UserName", "VipId", "VipIds", "VipName", "TotalDownSpeed"]),
        ("GET_SONGINFO_A", {"FileNumber": "100001"},
         ["FileNumber", "FileName", "Quality", "MultimediaContainer", "OverallBitRate",
          "AudioCoded", "VideoCoded", "AudioResolution", "VideoResolution", "AudioBitRate",
          "VideoBitRate", "AudioCount", "VideoCount", "Duration", "FileSize", "Sound",
          "Track", "SongInfo"]),
        ("GET_DOWNSONGADDR", {"FileNumber": "100001", "UserId": "1001"},
         ["Rights", "DownAccount", "FileUrl", "SpecialDownSpeed"]),
        ("DO_LOGIN", {"UserName": "vip", "Password": "vip123", "ExeName": "zantKova",
                      "VerInfo": "1", "ReferId": "0", "UnionId": "0"},
         ["Code", "Reason", "UserInfo", "UnionInfo", "TotalDownSpeed", "AppKey"]),
        ("NOTIFY_MYSTATUS", {"UserId": "1001", "IsOnlne": "1", "OnlSecond": "20",
                             "VipSecond": "0", "IdleSecond": "0", "ActualSpeed": "0",
                             "Traffic": "", "Request": "1"},
         ["DisableOnline", "TotalDownSpeed", "VipId", "VipIds", "MailIds", "TasteDown"]),
        ("NOTIFY_MYACTION", {"UserId": "1001", "Action": "31", "ObjectId": "100001"},
         ["Code", "Reason"]),
        ("NOTIFY_MYERROR", {"UserId": "1001", "FileNumber": "100001", "ServerNumber": "1",
                            "ErrCode": "2", "ErrDescription": "x"}, ["Code", "Reason"]),
    ]

    def test_answers_have_members_in_order_and_only_strings(self):
        for name, params, members in self.REQUESTS:
            with self.subTest(command=name):
                answer, _ = command(name, params)
                self.assertEqual(list(answer), members)
                self.assertEqual(scalars_not_strings(answer), [])

    def test_request_log_keeps_what_was_sent(self):
        since = SIM.requests()[-1]["seq"] if SIM.requests() else 0
        command("NOTIFY_MYACTION", {"UserId": 1001, "Action": "61", "ObjectId": "0"},
                cookie="abc")
        entry = SIM.requests(since, kind="portal")[-1]
        self.assertEqual(entry["command"], "NOTIFY_MYACTION")
        self.assertEqual(entry["ver"], "6.0")
        self.assertEqual(entry["params"], {"UserId": 1001, "Action": "61", "ObjectId": "0"})
        self.assertEqual(entry["params_raw"], '{"UserId":1001,"Action":"61","ObjectId":"0"}')
        self.assertEqual(entry["params_nonstring"], ["UserId"])
        self.assertEqual(entry["headers"]["Cookie"], "PHPSESSID=abc")
        self.assertEqual(entry["session"], "abc")
        self.assertFalse(entry["set_cookie"])

    def test_refused_commands_carry_error(self):
        for name, ver in [("NO_SUCH_COMMAND", "6.0"), ("GET_MYINFO", "5.0")]:
            body = urllib.parse.urlencode({"VER": ver, "CMD": name, "PARAMS": "{}"}).encode()
            with urllib.request.urlopen(portal(), body) as answer:
                self.assertIn("Error", json.loads(answer.read()))

    def test_login_outcomes(self):
        cases = [("demo", "demo123", "1"), ("demo", "wrong", "-1"), ("nobody", "x", "-1"),
                 ("locked", "locked123", "-2")]
        for name, password, code in cases:
            with self.subTest(user=name, password=password):
                answer, _ = login(name, password)
                self.assertEqual(answer["Code"], code)
        answer, _ = login("vip", "vip123")
        self.assertEqual(answer["UserInfo"]["VipName"], "黄金会员")
        self.assertEqual(answer["UnionInfo"]["UnionName"], "金曲量贩KTV")

    def test_download_rights(self):
        cases = [("100001", "1001", "1"), ("100001", "9999", "-1"), ("100001", "1004", "-2"),
                 ("999999", "1001", "-3"), ("100011", "1002", "-4"), ("100011", "1003", "1")]
        SIM.patch({"catalogue": {"100002": {"RightsRefused": "该歌曲暂停下载！"}}})
        cases.append(("100002", "1003", "-5"))
        for file_number, user_id, code in cases:
            with self.subTest(file=file_number, user=user_id):
                answer, _ = command("GET_DOWNSONGADDR",
                                    {"FileNumber": file_number, "UserId": user_id})
                self.assertEqual(answer["Rights"]["Code"], code)
                if code != "1":
                    self.assertTrue(answer["Rights"]["Reason"])

    def test_account_follows_scenario(self):
        SIM.patch({"app_for": "short", "ftp": [{"tls": True, "pasv": False}]})
        answer, _ = command("GET_DOWNSONGADDR", {"FileNumber": "100001", "UserId": "1001"})
        account = answer["DownAccount"]
        self.assertEqual((account["Pasvd"], account["ConnectType"]), ("0", "1"))
        plain = decrypt_account(account, "short")
        self.assertEqual(plain["ServerIp"], "127.0.0.1")
        self.assertEqual(int(plain["Port"]), SIM.ready["ftp"][0]["port"])
        self.assertEqual(plain["ServerName"], "电信一区")
        self.assertEqual(answer["FileUrl"], "/mv/国语/100001.mpg")

    def test_server_down_gives_an_address_that_refuses(self):
        SIM.patch({"ftp": [{"down": True}]})
        answer, _ = command("GET_DOWNSONGADDR", {"FileNumber": "100001", "UserId": "1001"})
        port = int(decrypt_account(answer["DownAccount"], KEY)["Port"])
        self.assertNotEqual(port, SIM.ready["ftp"][0]["port"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_song_info_forms(self):
        SIM.patch({"songinfo_form": "both", "publish_date_format": "%Y/%m/%d"})
        answer, _ = command("GET_SONGINFO_A", {"FileNumber": "100032"})
        self.assertEqual(answer["SongInfo"]["SongName"], "黑/白")
        self.assertEqual(answer["SongName"], "黑/白")
        self.assertEqual(answer["SongInfo"]["PublishDate"], "2021/02/14")
        unknown, _ = command("GET_SONGINFO_A", {"FileNumber": "000000"})
        self.assertEqual(unknown, {})


class SessionTest(SimTest):
    def test_cookie_set_once_then_expected_back(self):
        answer, headers = command("GET_APPCONFIG", {"ExeInfo": {}})
        sid = session_from(headers)
        self.assertRegex(sid, "^[0-9a-f]{32}$")
        self.assertEqual(headers.get_all("Set-Cookie"), ["PHPSESSID=%s; path=/" % sid])
        _, again = command("GET_APPCONFIG", {"ExeInfo": {}}, cookie=sid, portal_index=2)
        self.assertIsNone(again.get("Set-Cookie"))

    def test_second_sign_in_orders_first_session_offline(self):
        first, sid1 = login()
        self.assertEqual(status("1001", sid1)["DisableOnline"], "0")
        _, sid2 = login()
        self.assertNotEqual(sid1, sid2)
        self.assertEqual(status("1001", sid1)["DisableOnline"], "1")
        self.assertEqual(status("1001", sid2)["DisableOnline"], "0")
        SIM.patch({"offline_on_second_login": False})
        self.assertEqual(status("1001", sid1)["DisableOnline"], "0")

    def test_taste_offer_follows_request_bits_and_vip(self):
        _, sid = login()
        cases = [("demo", "1001", "1", "0"), ("demo", "1001", "3", "1"),
                 ("demo", "1001", "7", "1"), ("vip", "1002", "3", "0")]
        for _, user_id, request, enabled in cases:
            with self.subTest(user=user_id, request=request):
                taste = status(user_id, sid, request=request)["TasteDown"]
                self.assertEqual(taste["Enabled"], enabled)
                self.assertEqual(taste["PermitSecond"], "60" if enabled == "1" else "0")


def raw_post(url, timeout=20):
    body = urllib.parse.urlencode({"VER": "6.0", "CMD": "GET_MYINFO",
                                   "PARAMS": '{"UserId":"1001"}'}).encode()
    started = time.monotonic()
    with urllib.request.urlopen(url, body, timeout=timeout) as answer:
        return answer.status, answer.read().decode("utf-8"), time.monotonic() - started


class FaultTest(SimTest):
    def outcome(self, url):
        try:
            code, body, seconds = raw_post(url)
            return code, body, seconds
        except urllib.error.HTTPError as err:
            return err.code, None, None
        except urllib.error.URLError as err:
            return type(err.reason).__name__, None, None
        except (http.client.RemoteDisconnected, ConnectionResetError) as err:
            return type(err).__name__, None, None

    def test_portal_faults(self):
        cases = [
            ({"refuse": True}, "ConnectionRefusedError"),
            ({"fault": {"status": 503}}, 503),
            ({"fault": {"body": "<html>maintenance</html>"}}, "<html>maintenance</html>"),
            ({"fault": {"error": "7"}}, {"Error": "7"}),
            ({"fault": {"error": 7}}, {"Error": 7}),
            ({"fault": {"drop": ["VipIds"], "patch": {"VipId": 5}}}, "no VipIds"),
            ({"fault": {"reset": True}}, "reset"),
        ]
        for portal_patch, expected in cases:
            with self.subTest(fault=portal_patch):
                SIM.reset()
                SIM.patch({"portals": [{}, portal_patch]})
                code, body, _ = self.outcome(portal(1))
                if expected == "reset":
                    self.assertIn(code, ("RemoteDisconnected", "ConnectionResetError"))
                elif isinstance(expected, int) or expected == "ConnectionRefusedError":
                    self.assertEqual(code, expected)
                elif isinstance(expected, dict):
                    self.assertEqual(json.loads(body), expected)
                elif expected == "no VipIds":
                    answer = json.loads(body)
                    self.assertNotIn("VipIds", answer)
                    self.assertEqual(answer["VipId"], 5)
                else:
                    self.assertEqual(body, expected)
                self.assertEqual(self.outcome(portal(0))[0], 200)

    def test_refused_portal_opens_again(self):
        SIM.patch({"portals": [{"refuse": True}]})
        self.assertEqual(self.outcome(portal(0))[0], "ConnectionRefusedError")
        SIM.patch({"portals": [{"refuse": False}]})
        self.assertEqual(self.outcome(portal(0))[0], 200)

    def test_slow_answer_and_times(self):
        SIM.patch({"commands": {"GET_MYINFO": {"delay_ms": 800, "times": 1, "portal": 1}}})
        _, _, fast = self.outcome(portal(0))
        _, _, slow = self.outcome(portal(1))
        _, _, again = self.outcome(portal(1))
        self.assertLess(fast, 0.6)
        self.assertGreaterEqual(slow, 0.8)
        self.assertLess(again, 0.6)
        self.assertIsNone(SIM.control("/scenario")["commands"]["GET_MYINFO"])

    def test_command_fault_leaves_other_commands(self):
        SIM.patch({"commands": {"DO_LOGIN": {"error": "101"}}})
        self.assertEqual(login()[0], {"Error": "101"})
        self.assertEqual(raw_post(portal(0))[0], 200)

    def test_non_hex_account_field(self):
        SIM.patch({"commands": {"GET_DOWNSONGADDR": {
            "patch": {"DownAccount": {"ServerIp": "XYZ-not-hex"}}}}})
        answer, _ = command("GET_DOWNSONGADDR", {"FileNumber": "100001", "UserId": "1001"})
        self.assertEqual(answer["DownAccount"]["ServerIp"], "XYZ-not-hex")
        self.assertEqual(hex_des_decrypt(answer["DownAccount"]["UserName"], KEY), "mv01")

    def test_detect_page(self):
        url = SIM.ready["detect"]
        for value in ("0", "1", "2"):
            with self.subTest(status=value):
                SIM.patch({"detect": {"Status": value}})
                with urllib.request.urlopen(url) as answer:
                    result = json.loads(answer.read())
                self.assertEqual(result["Status"], value)
                self.assertEqual([p["Status"] for p in result["Portals"]], ["1", "1", "1"])
        SIM.patch({"portals": [{}, {"refuse": True}]})
        with urllib.request.urlopen(url) as answer:
            result = json.loads(answer.read())
        self.assertEqual([p["Status"] for p in result["Portals"]], ["1", "0", "1"])
        SIM.patch({"detect": {"unreachable": True}})
        with self.assertRaises(urllib.error.URLError):
            urllib.request.urlopen(url, timeout=5)


class FtpTest(SimTest):
    def test_refused_login(self):
        SIM.patch({"ftp": [{"refuse_login": True}, {"refuse_login": True}]})
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp_for("100001")
        self.assertTrue(str(caught.exception).startswith("530"))

    def test_unknown_size(self):
        ftp, name, _ = ftp_for("100003")
        self.assertEqual(ftp.size(name), 20000)
        SIM.patch({"ftp": [{"no_size": True}, {"no_size": True}]})
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.size(name)
        self.assertTrue(str(caught.exception).startswith("500"))
        ftp.quit()

    def test_drop_after_n_bytes_for_k_transfers(self):
        SIM.patch({"ftp": [{"drop_after": 5000, "drop_count": 2},
                           {"drop_after": 5000, "drop_count": 2}]})
        ftp, name, _ = ftp_for("100003")
        got = []
        for _ in range(3):
            data = bytearray()
            try:
                ftp.retrbinary("RETR " + name, data.extend)
            except ftplib.error_temp as err:
                self.assertTrue(str(err).startswith("426"))
            got.append(len(data))
        ftp.quit()
        self.assertEqual(got, [5000, 5000, 20000])

    def test_bandwidth_limit_is_shared_by_the_server(self):
        SIM.patch({"ftp": [{"limit": 400000}], "assign_server": 0})
        size = 400 * 1024  # 100024

        def fetch(results):
            ftp, name, _ = ftp_for("100024")
            data = bytearray()
            ftp.retrbinary("RETR " + name, data.extend)
            ftp.quit()
            results.append(len(data))

        for parallel, least, most in [(1, 0.8, 3.0), (2, 1.8, 5.0)]:
            with self.subTest(parallel=parallel):
                results = []
                threads = [threading.Thread(target=fetch, args=(results,))
                           for _ in range(parallel)]
                started = time.monotonic()
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(10)
                seconds = time.monotonic() - started
                self.assertEqual(results, [size] * parallel)
                self.assertGreater(seconds, least)
                self.assertLess(seconds, most)

    def test_tls_with_curl(self):
        SIM.patch({"ftp": [{"tls": True}, {"tls": True}]})
        answer, _ = command("GET_DOWNSONGADDR", {"FileNumber": "100004", "UserId": "1001"})
        account = decrypt_account(answer["DownAccount"], KEY)
        url = "ftp://127.0.0.1:%s%s" % (account["Port"], urllib.parse.quote(answer["FileUrl"]))
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--ssl-reqd",
                              "--cacert", SIM.ready["tls_cert"], "-u",
                              account["UserName"] + ":" + account["Passwd"], url],
                             capture_output=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(hashlib.sha256(out.stdout).hexdigest(),
                         SIM.media("100004")["Sha256"])

    def test_big_file_is_streamed_not_written(self):
        bulk = SIM.control("/scenario")["catalogue"]["100034"]
        # (song, patch, the bytes of its last 70000): the real 2 GiB - 1 song ends in the
        # zeros of its Matroska Void; with every file streamed, a bulk song's synthetic bytes
        for number, patch, tail in [
                ("100027", {}, lambda size: bytes(70000)),
                ("100034", {"media": {"disk_max": 0}},
                 lambda size: MediaStream("100034", size).read()[-70000:])]:
            with self.subTest(number=number):
                SIM.reset()
                SIM.patch(patch)
                entry = SIM.control("/scenario")["catalogue"][number]
                size = int(entry["FileSize"])
                ftp, name, _ = ftp_for(number)
                self.assertEqual(ftp.size(name), size)
                data = bytearray()
                ftp.retrbinary("RETR " + name, data.extend, rest=size - 70000)
                ftp.quit()
                self.assertEqual(bytes(data), tail(size))
                on_disk = os.path.join(SIM.ready["media_root"], entry["FtpPath"].lstrip("/"))
                self.assertFalse(os.path.exists(on_disk))
        self.assertEqual(bulk.get("MediaKind"), None)

    def test_small_file_written_on_first_use(self):
        on_disk = os.path.join(SIM.ready["media_root"], "mv", "国语", "100030.mpg")
        self.assertFalse(os.path.exists(on_disk))
        ftp, name, _ = ftp_for("100030")
        ftp.size(name)
        ftp.quit()
        with open(on_disk, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                             SIM.media("100030")["Sha256"])


class MediaTest(unittest.TestCase):
    def test_content_is_the_documented_key_stream(self):
        # byte o = AES-128(key, (o // 16) big-endian)[o % 16], computed here block by block
        key = hashlib.sha256(b"zant-service-sim/media/100001").digest()[:16]
        self.assertEqual(media_key("100001"), key)
        ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        blocks = b"".join(ecb.update(i.to_bytes(16, "big")) for i in range(70000))
        with MediaStream("100001", len(blocks)) as stream:
            self.assertEqual(stream.read(), blocks)
            for offset in (0, 1, 15, 16, 17, 65535, 65536, 1000003):
                stream.seek(offset)
                self.assertEqual(stream.read(4096), blocks[offset:offset + 4096])

    def test_media_endpoint_prefix_digest(self):
        SIM.reset()
        # a bulk song's synthetic bytes, and the real bytes of a fixed song as FTP hands them out
        size = int(SIM.control("/scenario")["catalogue"]["100034"]["FileSize"])
        with MediaStream("100034", size) as stream:
            synthetic = stream.read(1234)
        ftp, name, _ = ftp_for("100003")
        real = bytearray()
        ftp.retrbinary("RETR " + name, real.extend)
        ftp.quit()
        for number, size, first in [("100034", size, synthetic), ("100003", 20000, bytes(real[:1234]))]:
            with self.subTest(number=number):
                info = SIM.media(number, 1234)
                self.assertEqual(info["Sha256"], hashlib.sha256(first).hexdigest())
                self.assertEqual((info["MediaSize"], info["Length"]), (size, 1234))


def decode_errors(path):
    """What ffmpeg says while it decodes the whole file (empty: it decoded cleanly)."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    return out.stderr.strip() or ("" if out.returncode == 0 else "exit %d" % out.returncode)


def probe(path):
    """(format name, duration in seconds) as ffprobe reads them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name,duration",
                          "-of", "json", path], capture_output=True, text=True, timeout=60)
    form = json.loads(out.stdout or "{}").get("format", {})
    return form.get("format_name", ""), float(form.get("duration") or 0)


FORMATS = {"MPEG-PS": "mpeg", "MPEG-TS": "mpegts", "MPEG-4": "mov,mp4,m4a,3gp,3g2,mj2",
           "Matroska": "matroska,webm"}


class RealSongsTest(unittest.TestCase):
    def setUp(self):
        SIM.reset()
        self.folder = tempfile.mkdtemp(prefix="real-songs-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_fixed_songs_are_real_of_their_catalogue_sizes(self):
        listed = catalogue.default_catalogue()
        served = SIM.control("/scenario")["catalogue"]
        for number in catalogue.FIXED_FILE_NUMBERS:
            entry = served[number]
            size = int(listed[number]["FileSize"])
            with self.subTest(number=number, container=entry["MultimediaContainer"]):
                self.assertEqual((entry["MediaKind"], entry["FileSize"]), ("real", str(size)))
                ftp, name, _ = ftp_for(number)
                self.assertEqual(ftp.size(name), size)
                if size > SIM.control("/scenario")["media"]["disk_max"]:
                    ftp.quit()  # streamed ones: their filler is checked in the table below
                    continue
                path = os.path.join(self.folder, name)
                with open(path, "wb") as out:
                    ftp.retrbinary("RETR " + name, out.write)
                ftp.quit()
                self.assertEqual(os.path.getsize(path), size)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), SIM.media(number)["Sha256"])
                form, duration = probe(path)
                self.assertEqual(form, FORMATS[entry["MultimediaContainer"]])
                self.assertAlmostEqual(duration, float(entry["Duration"]), delta=0.5)
                self.assertEqual(decode_errors(path), "")
                os.remove(path)

    def test_filler_brings_a_clip_to_any_size(self):
        listed = catalogue.default_catalogue()
        # filler lengths around each container's smallest filler, packet and packet-run sizes
        pads = [0, 1, 5, 6, 7, 8, 9, 129, 130, 187, 188, 189, 65541 + 3, 3 * 65541 + 5, 5000003]
        too_short = {"MPEG-PS": {1, 5}, "MPEG-4": {1, 5, 6, 7}, "Matroska": {1}, "MPEG-TS": set()}
        for number in ("100003", "100006", "100004", "100002"):
            entry = listed[number]
            container = entry["MultimediaContainer"]
            with open(realsongs.make_clip(entry, 0, int(entry["FileSize"])), "rb") as f:
                clip = f.read()
            path = os.path.join(self.folder, entry["FileName"])
            with open(path, "wb") as f:
                f.write(clip)
            _, clip_duration = probe(path)
            for pad in pads:
                with self.subTest(container=container, pad=pad):
                    layout = realsongs.song_layout(container, clip, len(clip) + pad)
                    if pad in too_short[container]:
                        self.assertIsNone(layout)
                        continue
                    self.assertEqual(layout.size, len(clip) + pad)
                    with open(path, "wb") as f:
                        for chunk in layout.open().readinto_chunks(layout.size):
                            f.write(chunk)
                    self.assertEqual(os.path.getsize(path), len(clip) + pad)
                    stream = layout.open()
                    stream.seek(len(clip) // 3)
                    with open(path, "rb") as f:
                        f.seek(len(clip) // 3)
                        self.assertEqual(stream.read(70000), f.read(70000))
                    self.assertEqual(probe(path), (FORMATS[container], clip_duration))
                    self.assertEqual(decode_errors(path), "")

    def test_synthetic_switch_gives_every_song_the_key_stream(self):
        cache = os.path.join(self.folder, "cache")
        sim = Simulator({"media": {"real_songs": False}}, env={"ZANT_SIM_MEDIA_CACHE": cache})
        try:
            self.assertFalse(os.path.exists(cache))  # nothing made
            entry = sim.control("/scenario")["catalogue"]["100001"]
            self.assertNotIn("MediaKind", entry)
            with MediaStream("100001", 4096) as stream:
                self.assertEqual(sim.media("100001")["Sha256"], hashlib.sha256(stream.read()).hexdigest())
        finally:
            sim.cleanup()

    def test_two_simulators_make_a_new_cache_at_once(self):
        cache = os.path.join(self.folder, "cache")
        env = {"ZANT_SIM_MEDIA_CACHE": cache}
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            sims = list(pool.map(lambda _: Simulator(env=env), range(2)))
        try:
            print("\nreal songs made in %.1f s" % (time.monotonic() - started), file=sys.stderr)
            names = sorted(os.listdir(cache))
            self.assertEqual(len(names), len(catalogue.FIXED_FILE_NUMBERS) + 1, names)  # and "lock"
            self.assertFalse([n for n in names if n.startswith("work-")])
            for number in ("100001", "100006", "100004", "100011"):
                with self.subTest(number=number):
                    self.assertEqual(sims[0].media(number), sims[1].media(number))
                    self.assertEqual(sims[0].media(number), SIM.media(number))
        finally:
            for sim in sims:
                sim.cleanup()


class DesTest(unittest.TestCase):
    def openssl_des(self, key_bytes, plain):
        """Independent DES-ECB from the openssl tool."""
        out = subprocess.run(["openssl", "enc", "-des-ecb", "-nopad", "-provider", "legacy",
                              "-provider", "default", "-K", key_bytes.hex()],
                             input=plain, capture_output=True)
        if out.returncode != 0:
            self.skipTest("openssl without the legacy DES: %s" % out.stderr[:80])
        return out.stdout.hex().upper()

    def test_matches_openssl_and_round_trips(self):
        cases = [("SimKey62", "mv01"), ("abc", "127.0.0.1"), ("0123456789", "电信一区"),
                 ("", "ftp-pass"), ("SimKey62", "")]
        for key, plain in cases:
            with self.subTest(key=key, plain=plain):
                data = plain.encode("utf-8")
                data += b"\0" * (-len(data) % 8)
                key_bytes = (key.encode("utf-8") + b"\0" * 8)[:8]
                expected = self.openssl_des(key_bytes, data) if data else ""
                self.assertEqual(hex_des_encrypt(plain, key), expected)
                self.assertEqual(hex_des_decrypt(expected, key), plain)


class WebTest(SimTest):
    def test_catalogue_page_and_json(self):
        with urllib.request.urlopen(SIM.ready["catalogue"]) as answer:
            page = answer.read().decode("utf-8")
        with urllib.request.urlopen(SIM.ready["web"] + "/catalogue.json") as answer:
            files = json.loads(answer.read())
        self.assertGreaterEqual(len(files), 30)
        self.assertIn("Downloading.AddTasks", page)
        for song_file in files:
            self.assertIn(song_file["FileNumber"], page)
        sizes = [int(f["FileSize"]) for f in files]
        self.assertLess(min(sizes), 10 * 1024)
        self.assertEqual(max(sizes), 2 ** 31 - 1)
        self.assertEqual({f["Quality"] for f in files}, {"0", "1", "2", "3", "4", "5"})
        self.assertEqual({f["Track"] for f in files}, {"0", "1", "2"})
        answer, _ = command("GET_SONGINFO_A", {"FileNumber": files[0]["FileNumber"]})
        self.assertEqual(answer, files[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The portals (service commands over HTTP POST) and the detect page.

A command arrives as the form fields "VER", "CMD" and "PARAMS" (PARAMS is the
JSON request).  The answer is the JSON result, every scalar written as a JSON
string; a refused command answers an object with a top-level "Error" member.
The session id travels in the cookie PHPSESSID: set on the first answer to a
request that carries none, and expected back afterwards.
"""

import json
import secrets
import time
import urllib.parse

from . import catalogue
from .crypto import hex_des_encrypt
from .httpbase import HOST, Handler
from .state import merge_patch

PROTOCOL_VERSION = "6.0"
SESSION_COOKIE = "PHPSESSID"

# Error numbers of refused commands
ERR_UNKNOWN_COMMAND = "1001"
ERR_VERSION = "1002"
ERR_PARAMS = "1003"


def stringify(value):
    """Every scalar as a JSON string, objects and arrays kept."""
    if isinstance(value, dict):
        return {k: stringify(v) for k, v in value.items()}
    if isinstance(value, list):
        return [stringify(v) for v in value]
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def to_int(value, default=0):
    try:
        return int(str(value).strip())
    except (TypeError, ValueError):
        return default


def non_string_scalars(value, path=""):
    """Paths of the scalars in a decoded request that are not JSON strings."""
    found = []
    if isinstance(value, dict):
        for key, item in value.items():
            found += non_string_scalars(item, "%s.%s" % (path, key) if path else key)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            found += non_string_scalars(item, "%s[%d]" % (path, i))
    elif not isinstance(value, str):
        found.append(path)
    return found


def session_cookie(headers):
    for header in headers.get_all("Cookie") or []:
        for part in header.split(";"):
            name, _, value = part.strip().partition("=")
            if name == SESSION_COOKIE:
                return value
    return None


def fill_urls(text, sim):
    return str(text).replace("{web}", sim.web_base)


# --- commands: (sim, scenario, params, session id) -> answer object


def _user_by_id(scenario, user_id):
    for name, user in scenario.get("users", {}).items():
        if str(user.get("UserId")) == str(user_id) and str(user_id) != "":
            return name, user
    return None, None


def _user_info(name, user):
    return {"UserId": user.get("UserId"), "UserName": name, "VipId": user.get("VipId"),
            "VipIds": user.get("VipIds"), "VipName": user.get("VipName")}


def cmd_get_appconfig(sim, scenario, params, sid):
    return {
        "AppFor": scenario.get("app_for"),
        "AppUrls": {name: fill_urls(url, sim)
                    for name, url in scenario.get("app_urls", {}).items()},
        "AppFrequency": dict(scenario.get("frequency", {})),
        "UpgradeInfo": {"Necessary": scenario.get("upgrade", {}).get("Necessary", "0"),
                        "Url": fill_urls(scenario.get("upgrade", {}).get("Url", ""), sim)},
    }


def cmd_do_login(sim, scenario, params, sid):
    name = str(params.get("UserName", ""))
    user = scenario.get("users", {}).get(name)
    if user is None or str(params.get("Password", "")) != str(user.get("Password")):
        return {"Code": "-1", "Reason": "用户名或密码错误！"}
    if user.get("Disabled") in (True, "1", 1, "true"):
        return {"Code": "-2", "Reason": "该帐号已被停用！"}
    user_id = str(user.get("UserId"))
    with sim.service.lock:
        sim.service.sessions.setdefault(sid, {"created": time.time()})["UserId"] = user_id
        sim.service.active_session[user_id] = sid
    union = user.get("Union", {})
    return {
        "Code": "1",
        "Reason": "登录成功",
        "UserInfo": _user_info(name, user),
        "UnionInfo": {"UnionId": union.get("UnionId"), "UnionName": union.get("UnionName"),
                      "RealName": union.get("RealName"), "BrandName": union.get("BrandName")},
        "TotalDownSpeed": user.get("TotalDownSpeed"),
        "AppKey": user.get("AppKey"),
    }


def cmd_get_myinfo(sim, scenario, params, sid):
    name, user = _user_by_id(scenario, params.get("UserId"))
    if user is None:
        return {"UserId": "0", "UserName": "", "VipId": "0", "VipIds": "", "VipName": "",
                "TotalDownSpeed": "0"}
    info = _user_info(name, user)
    info["TotalDownSpeed"] = user.get("TotalDownSpeed")
    return info


def cmd_get_songinfo(sim, scenario, params, sid):
    entry = scenario.get("catalogue", {}).get(str(params.get("FileNumber", "")))
    if entry is None:
        return {}
    return catalogue.song_file_json(entry, scenario.get("publish_date_format", "%Y-%m-%d"),
                                    scenario.get("songinfo_form", "nested"))


def cmd_get_downsongaddr(sim, scenario, params, sid):
    file_number = str(params.get("FileNumber", ""))
    name, user = _user_by_id(scenario, params.get("UserId"))
    entry = scenario.get("catalogue", {}).get(file_number)
    refused = None
    if user is None:
        refused = ("-1", "用户未登录或不存在！")
    elif user.get("Disabled") in (True, "1", 1, "true"):
        refused = ("-2", "该帐号已被停用！")
    elif entry is None:
        refused = ("-3", "歌曲文件不存在！")
    elif entry.get("RightsRefused"):
        refused = ("-5", str(entry.get("RightsRefused")))
    elif to_int(entry.get("VipRequired")) > to_int(user.get("VipId")):
        refused = ("-4", "该歌曲仅限更高级别的会员下载！")
    if refused:
        return {"Rights": {"Code": refused[0], "Reason": refused[1]}, "DownAccount": {},
                "FileUrl": "", "SpecialDownSpeed": "0"}

    servers = scenario.get("ftp", [])
    index = scenario.get("assign_server")
    if index is None:
        index = to_int(entry.get("Server"))
    index = to_int(index) % len(servers)
    server = servers[index]
    key = str(scenario.get("app_for", ""))

    def enc(text):
        return hex_des_encrypt(str(text), key)

    return {
        "Rights": {"Code": "1", "Reason": ""},
        "DownAccount": {
            "ServerNumber": server.get("number"),
            "ServerName": enc(server.get("name", "")),
            "ServerIp": enc(HOST),
            # A server that is down: its address refuses every connection.
            "Port": enc(sim.ftp_closed_port() if server.get("down") else sim.ftp_port(index)),
            "UserName": enc(server.get("user", "")),
            "Passwd": enc(server.get("password", "")),
            "Pasvd": "1" if server.get("pasv", True) else "0",
            "ConnectType": "1" if server.get("tls") else "0",
        },
        "FileUrl": entry.get("FtpPath"),
        "SpecialDownSpeed": entry.get("SpecialDownSpeed") or "0",
    }


def _online(value):
    return str(value).strip().lower() not in ("0", "false", "")


def cmd_notify_mystatus(sim, scenario, params, sid):
    user_id = str(params.get("UserId", ""))
    name, user = _user_by_id(scenario, user_id)
    disable = False
    with sim.service.lock:
        active = sim.service.active_session
        if not _online(params.get("IsOnlne", "1")):
            if active.get(user_id) == sid:
                del active[user_id]
            if sid in sim.service.sessions:
                sim.service.sessions[sid]["UserId"] = ""
        elif user is not None and scenario.get("offline_on_second_login", True):
            if user_id not in active:
                active[user_id] = sid  # a sign-in from before our start: adopt it
            elif active[user_id] != sid:
                disable = True
    if user is None:
        return {"DisableOnline": "0", "TotalDownSpeed": "0", "VipId": "0", "VipIds": "",
                "MailIds": "", "TasteDown": {"Enabled": "0", "PermitSpeed": "0",
                                             "PermitSecond": "0"}}
    taste = scenario.get("taste", {})
    mask = to_int(taste.get("request_mask"))
    offered = (_online(taste.get("Enabled", "0"))
               and (mask == 0 or to_int(params.get("Request")) & mask)
               and not (taste.get("non_vip_only") and to_int(user.get("VipId")) > 0))
    return {
        "DisableOnline": "1" if disable else "0",
        "TotalDownSpeed": user.get("TotalDownSpeed"),
        "VipId": user.get("VipId"),
        "VipIds": user.get("VipIds"),
        "MailIds": user.get("MailIds", ""),
        "TasteDown": {"Enabled": "1" if offered else "0",
                      "PermitSpeed": taste.get("PermitSpeed", "0") if offered else "0",
                      "PermitSecond": taste.get("PermitSecond", "0") if offered else "0"},
    }


def cmd_notify_ack(sim, scenario, params, sid):
    return {"Code": "1", "Reason": ""}


COMMANDS = {
    "GET_APPCONFIG": cmd_get_appconfig,
    "GET_MYINFO": cmd_get_myinfo,
    "GET_SONGINFO_A": cmd_get_songinfo,
    "GET_DOWNSONGADDR": cmd_get_downsongaddr,
    "DO_LOGIN": cmd_do_login,
    "NOTIFY_MYSTATUS": cmd_notify_mystatus,
    "NOTIFY_MYACTION": cmd_notify_ack,
    "NOTIFY_MYERROR": cmd_notify_ack,
}


class PortalContext:
    def __init__(self, sim, index):
        self.sim = sim
        self.index = index


def _merge_faults(first, second):
    if not first:
        return second
    if not second:
        return first
    merged = dict(first)
    merged.update(second)
    return merged


def drop_members(answer, paths):
    """Removes members named by dotted paths ("UserInfo.VipIds") from an answer."""
    for path in paths or []:
        node = answer
        keys = str(path).split(".")
        for key in keys[:-1]:
            node = node.get(key) if isinstance(node, dict) else None
        if isinstance(node, dict):
            node.pop(keys[-1], None)
    return answer


def _error_body(status):
    return "<html><body><h1>%d</h1></body></html>" % status


class PortalHandler(Handler):
    """One portal: POST carries a command, GET is the reachability check.

    Each request is logged just before its answer goes out, so a client that has
    its answer finds the request in the log.
    """

    def do_GET(self):
        self._serve(post=False)

    do_HEAD = do_GET

    def do_POST(self):
        self._serve(post=True)

    def _serve(self, post):
        sim = self.context.sim
        index = self.context.index
        service = sim.service
        entry = {"kind": "portal" if post else "check", "portal": index,
                 "method": self.command, "path": self.path, "headers": self.header_dict(),
                 "time": time.time(), "cookie": session_cookie(self.headers)}
        form = self._read_form(entry) if post else {}
        command = entry.get("command")
        fault = service.take_fault("portals", index, "fault")
        if post and command:
            fault = _merge_faults(fault, service.take_fault(
                "commands", command,
                when=lambda f: f.get("portal") is None or to_int(f.get("portal")) == index))
        entry["fault"] = fault
        fault = fault or {}

        if fault.get("reset"):
            entry["status"] = None
            service.record(entry)
            self.cut_connection()
            return
        self.pause(fault.get("delay_ms"))
        status = to_int(fault.get("status"), 200) if fault.get("status") else 200
        if status != 200:
            entry["status"] = status
            service.record(entry)
            self.send_body(status, fault.get("body") or _error_body(status))
            return
        if not post:
            entry["status"] = 200
            service.record(entry)
            self.send_body(200, "<html><body>portal %d</body></html>" % (index + 1))
            return

        headers = []
        with service.lock:
            sid = entry["cookie"]
            if not sid:
                sid = secrets.token_hex(16)
                headers.append(("Set-Cookie", "%s=%s; path=/" % (SESSION_COOKIE, sid)))
            service.sessions.setdefault(sid, {"created": time.time(), "UserId": ""})
        entry["session"] = sid
        entry["set_cookie"] = bool(headers)

        if "error" in fault:
            answer = {"Error": fault["error"]}
        else:
            answer = self._answer(sim, form, entry.get("params"), sid)
        if fault.get("patch") is not None:
            answer = merge_patch(answer, fault["patch"])
        answer = drop_members(answer, fault.get("drop"))
        if fault.get("body") is not None:
            body = str(fault["body"])
        else:
            body = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
        entry["status"] = 200
        entry["answer"] = body
        service.record(entry)
        self.send_body(200, body, "text/html; charset=UTF-8", headers)

    def _read_form(self, entry):
        text = self.read_body().decode("utf-8", "replace")
        form = {}
        for name, value in urllib.parse.parse_qsl(text, keep_blank_values=True,
                                                  encoding="utf-8", errors="replace"):
            form.setdefault(name, value)
        try:
            params = json.loads(form.get("PARAMS", ""))
        except ValueError:
            params = None
        entry.update(body_raw=text, form=form, ver=form.get("VER"), command=form.get("CMD"),
                     params_raw=form.get("PARAMS"), params=params,
                     params_nonstring=non_string_scalars(params) if params is not None else [])
        return form

    @staticmethod
    def _answer(sim, form, params, sid):
        if form.get("VER") != PROTOCOL_VERSION:
            return {"Error": ERR_VERSION, "Reason": "协议版本不支持"}
        handler = COMMANDS.get(form.get("CMD"))
        if handler is None:
            return {"Error": ERR_UNKNOWN_COMMAND, "Reason": "未知命令"}
        if not isinstance(params, dict):
            return {"Error": ERR_PARAMS, "Reason": "参数错误"}
        return stringify(handler(sim, sim.service.snapshot(), params, sid))


class DetectHandler(Handler):
    """The detect page: reports whether the service is up and how each portal fares."""

    def do_GET(self):
        sim = self.context
        service = sim.service
        entry = {"kind": "detect", "method": self.command, "path": self.path,
                 "headers": self.header_dict(), "time": time.time()}
        fault = service.take_fault("detect", "fault") or {}
        entry["fault"] = fault or None
        if fault.get("reset"):
            entry["status"] = None
            service.record(entry)
            self.cut_connection()
            return
        self.pause(fault.get("delay_ms"))
        status = to_int(fault.get("status"), 200) if fault.get("status") else 200
        entry["status"] = status
        if fault.get("body") is not None or status != 200:
            service.record(entry)
            self.send_body(status, str(fault["body"]) if fault.get("body") is not None
                           else _error_body(status))
            return
        detect = service.get("detect", default={})
        portals = []
        for i, portal in enumerate(service.get("portals", default=[])):
            up = sim.portal_is_open(i)
            portals.append({"PortalName": portal.get("name", "portal-%d" % (i + 1)),
                            "Status": "1" if up else "0",
                            "Reason": "" if up else "无法连接"})
        result = stringify({"Status": detect.get("Status", "2"),
                            "Notice": detect.get("Notice", ""), "Portals": portals})
        if fault.get("patch") is not None:
            result = merge_patch(result, fault["patch"])
        result = drop_members(result, fault.get("drop"))
        entry["answer"] = json.dumps(result, ensure_ascii=False, separators=(",", ":"))
        service.record(entry)
        self.send_body(200, entry["answer"], "application/json; charset=utf-8")

    do_HEAD = do_GET

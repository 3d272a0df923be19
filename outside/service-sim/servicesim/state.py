"""The service's state: the scenario in force, sessions, and the log of requests.

Everything here is shared by the HTTP threads, the FTP loop and the control
endpoint, and guarded by one lock.
"""

import collections
import copy
import threading
import time

from . import catalogue

LOG_LIMIT = 20000

# Lists that a patch merges element by element (their length is fixed at start-up).
_POSITIONAL_LISTS = ("portals", "ftp")


def default_scenario():
    return {
        # key text for the encrypted FTP account fields (GET_APPCONFIG "AppFor")
        "app_for": "SimKey62",
        "repeat_count": 2,
        "portals": [
            {"port": 0, "name": "portal-1", "refuse": False, "fault": None},
            {"port": 0, "name": "portal-2", "refuse": False, "fault": None},
            {"port": 0, "name": "portal-3", "refuse": False, "fault": None},
        ],
        # faults of one command on every portal (or on "portal" only): name -> fault
        "commands": {},
        "detect": {"port": 0, "unreachable": False, "Status": "2", "Notice": "服务运行正常",
                   "fault": None},
        "web": {"port": 0},
        "control": {"port": 0},
        "app_urls": {
            "Home": "{web}/",
            "Catalogue": "{web}/catalogue",
            "Help": "{web}/help",
        },
        "frequency": {"Interval": "20000", "OfflineDetect": "1", "SpeedDetect": "2",
                      "MailDetect": "10", "RepeatHit": "30000"},
        "upgrade": {"Necessary": "0", "Url": "{web}/upgrade/zantKova-update.bin"},
        # trial speed-up offered in status answers whose Request has a bit of request_mask
        # (0: every answer), to users without VIP level when non_vip_only
        "taste": {"Enabled": "1", "PermitSpeed": "4194304", "PermitSecond": "60",
                  "request_mask": 2, "non_vip_only": True},
        # a second sign-in of an account orders the earlier session offline
        "offline_on_second_login": True,
        "users": {
            "demo": {"UserId": "1001", "Password": "demo123", "VipId": "0", "VipIds": "",
                     "VipName": "普通用户", "TotalDownSpeed": "1048576", "MailIds": "",
                     "AppKey": "sim-appkey-1001", "Disabled": False,
                     "Union": {"UnionId": "501", "UnionName": "星光KTV",
                               "RealName": "张三", "BrandName": "星光"}},
            "vip": {"UserId": "1002", "Password": "vip123", "VipId": "2", "VipIds": "1,2",
                    "VipName": "黄金会员", "TotalDownSpeed": "4194304", "MailIds": "3",
                    "AppKey": "sim-appkey-1002", "Disabled": False,
                    "Union": {"UnionId": "502", "UnionName": "金曲量贩KTV",
                              "RealName": "李四", "BrandName": "金曲"}},
            "diamond": {"UserId": "1003", "Password": "diamond123", "VipId": "3",
                        "VipIds": "1,2,3", "VipName": "钻石会员",
                        "TotalDownSpeed": "10485760", "MailIds": "",
                        "AppKey": "sim-appkey-1003", "Disabled": False,
                        "Union": {"UnionId": "503", "UnionName": "欢唱会所",
                                  "RealName": "王五", "BrandName": "欢唱"}},
            "locked": {"UserId": "1004", "Password": "locked123", "VipId": "0", "VipIds": "",
                       "VipName": "普通用户", "TotalDownSpeed": "1048576", "MailIds": "",
                       "AppKey": "sim-appkey-1004", "Disabled": True,
                       "Union": {"UnionId": "504", "UnionName": "停业KTV",
                                 "RealName": "赵六", "BrandName": "停业"}},
        },
        "ftp": [
            {"port": 0, "number": 1, "name": "电信一区", "user": "mv01",
             "password": "ftp-pass-01", "pasv": True, "tls": False, "limit": 0,
             "refuse_login": False, "no_size": False, "drop_after": 0, "drop_count": 0,
             "corrupt_count": 0, "corrupt_at": 0, "corrupt_length": 256},
            {"port": 0, "number": 2, "name": "联通二区", "user": "mv02",
             "password": "ftp-pass-02", "pasv": True, "tls": False, "limit": 0,
             "refuse_login": False, "no_size": False, "drop_after": 0, "drop_count": 0,
             "corrupt_count": 0, "corrupt_at": 0, "corrupt_length": 256},
        ],
        # null: each song's own "Server"; a number: every song from that FTP server
        "assign_server": None,
        "catalogue": catalogue.default_catalogue(),
        "publish_date_format": "%Y-%m-%d",
        # "nested", "flat" or "both": where song files carry their song information
        "songinfo_form": "nested",
        # files up to this size are written to the state folder; larger ones are streamed.
        # real_songs (read at start): the fixed songs are real clips made with ffmpeg
        # (realsongs.py) of their catalogue sizes; false: synthetic bytes (media.py)
        "media": {"disk_max": 256 * 1024 * 1024, "real_songs": True},
    }


def merge_patch(target, patch, path=()):
    """JSON merge patch (RFC 7386): objects merge, null deletes, anything else replaces.

    Exception: the lists "portals" and "ftp" merge element by element, by position.
    """
    if not isinstance(patch, dict):
        if isinstance(patch, list) and path in [(name,) for name in _POSITIONAL_LISTS] \
                and isinstance(target, list):
            result = list(target)
            for i, item in enumerate(patch):
                if i < len(result):
                    result[i] = merge_patch(result[i], item, path + (i,))
            return result
        return copy.deepcopy(patch)
    result = dict(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value, path + (key,))
    return result


class Service:
    """The state the servers share."""

    def __init__(self, state_dir, scenario):
        self.lock = threading.RLock()
        self.state_dir = state_dir
        self.start_scenario = copy.deepcopy(scenario)
        self.scenario = copy.deepcopy(scenario)
        self.addresses = {}
        self._log = collections.deque(maxlen=LOG_LIMIT)
        self._seq = 0
        self.sessions = {}        # session id -> {"UserId": text or "", "created": time}
        self.active_session = {}  # user id -> the session of the latest sign-in
        self._watchers = []

    # --- scenario

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.scenario)

    def get(self, *path, default=None):
        with self.lock:
            node = self.scenario
            for key in path:
                try:
                    node = node[key]
                except (KeyError, IndexError, TypeError):
                    return default
            return copy.deepcopy(node)

    def watch(self, callback):
        """callback(scenario) runs after every change of the scenario, outside the lock."""
        self._watchers.append(callback)

    def _changed(self):
        scenario = self.snapshot()
        for callback in self._watchers:
            callback(scenario)

    def apply_patch(self, patch):
        with self.lock:
            self.scenario = merge_patch(self.scenario, patch)
            # lengths of the positional lists cannot change while running
            for name in _POSITIONAL_LISTS:
                self.scenario[name] = self.scenario[name][: len(self.start_scenario[name])]
        self._changed()
        return self.snapshot()

    def reset(self):
        with self.lock:
            self.scenario = copy.deepcopy(self.start_scenario)
            self.sessions.clear()
            self.active_session.clear()
            self._log.clear()
        self._changed()

    def take_fault(self, *path, when=None):
        """The fault at `path` (a copy), counting down its "times"; None when there is none.

        `when(fault)` may decline a fault that does not concern this request.
        """
        with self.lock:
            node = self.scenario
            for key in path[:-1]:
                node = node.get(key) if isinstance(node, dict) else node[key]
                if node is None:
                    return None
            fault = node.get(path[-1]) if isinstance(node, dict) else None
            if not fault or (when is not None and not when(fault)):
                return None
            applied = copy.deepcopy(fault)
            times = fault.get("times")
            if times is not None:
                times = int(times) - 1
                if times <= 0:
                    node[path[-1]] = None
                else:
                    fault["times"] = times
            return applied

    # --- requests

    def record(self, entry):
        with self.lock:
            self._seq += 1
            entry["seq"] = self._seq
            entry.setdefault("time", time.time())
            self._log.append(entry)
            return self._seq

    def requests(self, since=0, kind=None, command=None):
        with self.lock:
            items = [copy.deepcopy(e) for e in self._log if e["seq"] > since
                     and (kind is None or e.get("kind") == kind)
                     and (command is None or e.get("command") == command)]
            return items, self._seq

    def clear_requests(self):
        with self.lock:
            self._log.clear()
            return self._seq

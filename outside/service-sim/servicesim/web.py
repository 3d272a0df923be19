"""The service's web site: the catalogue page the program shows, and a few plain pages."""

import json
import time
import urllib.parse

from . import catalogue
from .httpbase import Handler

_HOME = """<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>在线曲库</title></head>
<body><h2>在线曲库（模拟服务）</h2>
<ul><li><a href="catalogue">曲库</a></li><li><a href="help">帮助</a></li></ul>
</body></html>
"""

_HELP = """<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>帮助</title></head>
<body><h2>帮助</h2><p>在曲库页面勾选歌曲后点击“添加下载”。</p></body></html>
"""


def song_files(scenario):
    date_format = scenario.get("publish_date_format", "%Y-%m-%d")
    form = scenario.get("songinfo_form", "nested")
    return [catalogue.song_file_json(entry, date_format, form)
            for entry in scenario.get("catalogue", {}).values()]


class WebHandler(Handler):
    def do_GET(self):
        sim = self.context
        path = urllib.parse.urlsplit(self.path).path
        sim.service.record({"kind": "web", "method": self.command, "path": self.path,
                            "headers": self.header_dict(), "time": time.time()})
        if path in ("/", "/index.html"):
            self.send_body(200, _HOME)
        elif path == "/catalogue":
            self.send_body(200, catalogue.catalogue_page(song_files(sim.service.snapshot())))
        elif path == "/catalogue.json":
            body = json.dumps(song_files(sim.service.snapshot()), ensure_ascii=False,
                              separators=(",", ":"))
            self.send_body(200, body, "application/json; charset=utf-8")
        elif path == "/help":
            self.send_body(200, _HELP)
        elif path.startswith("/upgrade/"):
            self.send_body(200, b"zantKova update package (simulated)\n",
                           "application/octet-stream")
        else:
            self.send_body(404, "<html><body>404</body></html>")

    do_HEAD = do_GET

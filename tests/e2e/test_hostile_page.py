"""A hostile service, seen through the real pages: its catalogue puts a page
of another origin in a frame, carries links to file: and javascript:, and
its texts (a refusal, a song name, an error) hold quotes and markup. The
other origin gets no working script object, the links open nothing and the
texts show as text."""
import json
import time
import unittest

from e2elib import OperatorCase, read, wait_until
import apihelper
import cdp

# Quotes of both kinds, a backslash, the end of a script element and markup
# that would run if it were taken as HTML.
HOSTILE = ('引号"双"\'单\'\\ </script><script>window.__pwned=1</script>'
           '<img src=x onerror="window.__pwned=2">')
REFUSED = "此页面无权调用"


def catalogue_page(stranger_url):
    return f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>曲库</title></head><body>
<a id="web-new" href="http://127.0.0.1:9/song?id=1" target="_blank">web new</a>
<a id="file-new" href="file:///etc/passwd" target="_blank">file new</a>
<a id="js-new" href="javascript:void(document.title='ran')" target="_blank">js new</a>
<a id="file-here" href="file:///etc/passwd">file here</a>
<a id="js-here" href="javascript:void(document.title='ran')">js here</a>
<iframe id="stranger" src="{stranger_url}" width="300" height="80"></iframe>
</body></html>"""


class HostilePageTest(OperatorCase):
    def setUp(self):
        super().setUp()
        self.stranger = apihelper.PageServer(
            "<!DOCTYPE html><html><body>someone else<script>window.probe = 1;</script></body></html>")
        self.catalogue = apihelper.PageServer(catalogue_page(self.stranger.url))
        self.addCleanup(self.stranger.stop)
        self.addCleanup(self.catalogue.stop)

    def test_other_origins_links_and_texts(self):
        self.start_sim({
            "app_urls": {"Catalogue": self.catalogue.url},
            "commands": {"DO_LOGIN": {"patch": {"Code": "-1", "Reason": HOSTILE}, "times": 1},
                         "GET_DOWNSONGADDR": {"patch": {"Rights": {"Code": "-3", "Reason": HOSTILE}}}},
            "catalogue": {"100001": {"SongName": HOSTILE}},
        })
        op = self.start()

        # The refusal's reason shows as it came.
        self.assertEqual(op.sign_in(expect_error=True), HOSTILE)
        self.assertEqual(op.sign_in(), "demo")

        # The catalogue frame holds the service's page, which holds the stranger.
        op.show("catalogue")
        catalogue = apihelper.frame_page(op.program, op.page, self.catalogue.url, 40)
        self.shot("hostile-catalogue")
        stranger = apihelper.frame_page(op.program, catalogue.page, self.stranger.url, 20)
        self.assertEqual(stranger.eval("window.probe"), 1)
        # No script object in the stranger's frame; calls made by hand are refused.
        self.assertEqual(stranger.eval(apihelper.OBJECT_TYPES), ["none"] * 7)
        calls = ["TExtensionJsDownloading.GetListCount", "TExtensionJsDownloading.GetAllTaskNumbers",
                 "TExtensionJsApplication.GetAppKey", "TExtensionJsSetting.GetSetting"]
        for call in calls:
            with self.subTest(call=call):
                answer = stranger.eval(apihelper.call_by_hand(call, []))
                self.assertTrue(answer.startswith("blocked") or REFUSED in answer, answer)

        # The service's page itself may add songs; its song name and the
        # error the service gives for it show as text.
        song = self.sim.song_files()["100001"]
        self.assertEqual(song["SongInfo"]["SongName"], HOSTILE)
        self.assertEqual(catalogue.eval(f"Downloading.AddTasks({json.dumps(json.dumps([song]))})"), 0)
        op.show("Downloading")
        rows = op.wait_rows(lambda rows: rows.get("100001", ("", "", "", ""))[1] == "出错", 60)
        self.assertEqual(rows["100001"][0], HOSTILE)
        self.assertEqual(rows["100001"][3], HOSTILE)
        self.shot("hostile-texts")

        # Links clicked with the mouse: a web address in a new window leaves
        # through the desktop (so the clicks arrive); file: and javascript:,
        # in a new window or in the frame, open nothing.
        op.show("catalogue")
        frame_at = op.eval("(function () { var r = document.getElementById('catframe').getBoundingClientRect();"
                           " return [r.left, r.top]; })()")
        for link in ("web-new", "file-new", "js-new", "file-here", "js-here"):
            x, y = catalogue.eval(f"(function () {{ var r = document.getElementById('{link}').getBoundingClientRect();"
                                  " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            op.page.click(frame_at[0] + x, frame_at[1] + y)
            time.sleep(0.3)
        self.assertTrue(wait_until(lambda: read(self.opened), 10))
        time.sleep(1.5)
        self.assertEqual(read(self.opened).splitlines(), ["http://127.0.0.1:9/song?id=1"])
        pages = [t for t in cdp.list_targets(op.program.port) if t["type"] == "page"]
        self.assertEqual([t["url"] for t in pages], ["local://app/ui/Index.g8"])
        self.assertEqual(catalogue.eval("location.href"), self.catalogue.url)

        # Nothing of it ran as markup in the program's page.
        self.assertEqual(op.eval("[typeof window.__pwned, document.querySelectorAll('img').length]"),
                         ["undefined", 0])
        stranger.close()
        catalogue.close()
        self.assertIsNone(op.program.process.poll())


if __name__ == "__main__":
    unittest.main()

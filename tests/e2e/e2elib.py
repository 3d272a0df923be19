"""End-to-end helpers: the service simulator beside the real program, and
operator-like steps on the pages."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "window"))
import cdp  # noqa: E402,F401
import zantwin  # noqa: E402,F401
from zantwin import Program, Sandbox, wait_until  # noqa: E402,F401


class Sim:
    """The service simulator with its state in the sandbox."""

    def __init__(self, sandbox, scenario=None):
        self.state = os.path.join(sandbox.root, "sim")
        os.makedirs(self.state, exist_ok=True)
        command = ["/usr/bin/python3", os.path.join(os.environ["SERVICE_SIM_DIR"], "service-sim"),
                   "--state", self.state]
        if scenario:
            path = os.path.join(self.state, "scenario-patch.json")
            with open(path, "w") as out:
                json.dump(scenario, out)
            command += ["--scenario", path]
        self.log = open(os.path.join(sandbox.root, "sim.log"), "w")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        ready_file = os.path.join(self.state, "ready.json")
        if not wait_until(lambda: os.path.exists(ready_file), timeout=30):
            raise RuntimeError("the simulator did not start")
        time.sleep(0.1)
        with open(ready_file) as source:
            self.ready = json.load(source)
        # The program finds the simulator through its portal map.
        lanemap = os.path.join(sandbox.program_dir, "lanemap.ini")
        if os.path.lexists(lanemap):
            os.remove(lanemap)
        shutil.copy(self.ready.get("lanemap") or os.path.join(self.state, "lanemap.ini"), lanemap)

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.ready["control"] + path, data=data,
                                         method="POST" if data is not None else "GET")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read().decode() or "null")

    def requests(self, kind=None, command=None):
        query = []
        if kind:
            query.append("kind=" + kind)
        if command:
            query.append("command=" + command)
        answer = self.control("/requests" + ("?" + "&".join(query) if query else ""))
        return answer.get("requests", answer) if isinstance(answer, dict) else answer

    def catalogue(self):
        with urllib.request.urlopen(self.ready["web"] + "/catalogue.json", timeout=10) as answer:
            return json.loads(answer.read().decode())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.log.close()


def sign_in(page, user="demo", password="demo123"):
    page.eval(f"Application.StartLogIn({json.dumps(user)}, {json.dumps(password)})")
    page.wait("Downloading.GetListCount() >= 0 && document.getElementById('acct-name').textContent.length > 0", 60)


def show_list(page, name):
    """Opens a list's view through the navigation, as the operator clicks it."""
    page.eval(f"""(function () {{
        var item = document.querySelector('#count-{name}').closest('[role=tab],a,button,li,div');
        item.click(); return true; }})()""")
    time.sleep(0.3)


def answer_dialog(program, button, tick=False):
    """Answers the next message dialog of the program through its page, as its
    buttons do: 'Yes', 'No', 'OK' or 'Cancel', with the check box ticked or not.
    Answers the dialog's message."""
    import apihelper
    dialogs = getattr(program, "dialogs", None)
    if dialogs is None:
        dialogs = program.dialogs = apihelper.Dialogs(program)
    call = {"Yes": f"Dialog.DoYes({str(tick).lower()})", "No": "Dialog.DoNo()",
            "OK": f"Dialog.DoOk({str(tick).lower()})", "Cancel": "Dialog.DoCancel()"}[button]
    title, message, check = dialogs.answer(call, timeout=30)
    return message


def catalogue_frame(program, timeout=30):
    """The catalogue frame of the main page."""
    import apihelper
    frame = apihelper.frame_page(program, program.page, "/catalogue", timeout)
    wait_until(lambda: frame.eval("typeof Downloading === 'object' && document.readyState === 'complete'"), timeout)
    return frame

"""The service simulator for the window tests: started with its state inside
the sandbox, its lanemap.ini put into the sandbox's program folder (replacing
the link to the built one), stopped at the end."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.environ.get("ZANT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "service-sim"))
import simharness  # noqa: E402


def start(sandbox, scenario=None):
    sim = simharness.Simulator(scenario)
    target = os.path.join(sandbox.program_dir, "lanemap.ini")
    if os.path.lexists(target):
        os.remove(target)
    shutil.copyfile(sim.ready["lanemap"], target)
    return sim


def program_env():
    """What the program needs to talk to the simulator on a machine without a network."""
    return {"ZANT_NETSTATE": "online"}


def install_recorder(sandbox, name="Index"):
    """The recording page as the sandbox's ui/<name>: every page call it gets lands in window.__calls."""
    ui = os.path.join(sandbox.program_dir, "ui")
    for suffix in (".g8", ".html"):
        path = os.path.join(ui, name + suffix)
        if os.path.lexists(path):
            os.remove(path)
    shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "Recorder.html"),
                    os.path.join(ui, name + ".html"))

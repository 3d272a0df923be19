"""Accessibility checks of the program's own pages: axe-core (installed for
the tests by scripts/setup-deps, never part of the program folder) injected
into a page through the debugging protocol and run over what it shows, and
keys sent as the keyboard sends them."""
import json
import os
import time

import websocket

AXE_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core", "axe.min.js")

# The impacts that fail a view.
BLOCKING = ("serious", "critical")


def axe_source():
    if not os.path.exists(AXE_PATH):
        raise RuntimeError(f"{AXE_PATH} missing: run scripts/setup-deps (it installs axe-core with npm ci)")
    with open(AXE_PATH, encoding="utf-8") as source:
        return source.read()


def run_axe(page, exclude=()):
    """The violations axe finds in what the page shows now, as a list of
    {id, impact, help, nodes: [target, ...]}. The selectors in exclude (the
    service's own frame) are left out of the check."""
    if page.eval("typeof window.axe === 'object'") is not True:
        loaded = page.eval(axe_source() + "\n; typeof window.axe")
        if loaded != "object":
            raise RuntimeError(f"axe did not load: {loaded!r}")
    context = json.dumps({"include": [["html"]], "exclude": [[s] for s in exclude]}) if exclude else "document"
    result = page.eval(f"""axe.run({context}, {{ resultTypes: ['violations'] }}).then(function (r) {{
        return r.violations.map(function (v) {{
            return {{ id: v.id, impact: v.impact, help: v.help,
                     nodes: v.nodes.map(function (n) {{ return n.target.join(' '); }}) }};
        }});
    }})""", await_promise=True)
    if isinstance(result, dict) and "exception" in result:
        raise RuntimeError(f"axe.run failed: {result['exception']}")
    return result


def blocking(violations):
    return [v for v in violations if v["impact"] in BLOCKING]


def describe(violations):
    return "\n".join(f"  [{v['impact']}] {v['id']}: {v['help']} ({len(v['nodes'])}x: {', '.join(v['nodes'][:4])})"
                     for v in violations) or "  none"


# Key names as the debugging protocol takes them: key, code, Windows key code.
KEYS = {
    "Tab": ("Tab", "Tab", 9), "Enter": ("Enter", "Enter", 13), "Escape": ("Escape", "Escape", 27),
    " ": (" ", "Space", 32), "Delete": ("Delete", "Delete", 46), "ArrowDown": ("ArrowDown", "ArrowDown", 40),
    "ArrowUp": ("ArrowUp", "ArrowUp", 38), "ArrowLeft": ("ArrowLeft", "ArrowLeft", 37),
    "ArrowRight": ("ArrowRight", "ArrowRight", 39), "Home": ("Home", "Home", 36), "End": ("End", "End", 35),
    "Backspace": ("Backspace", "Backspace", 8),
}
SHIFT, CTRL = 8, 2


def press(page, name, modifiers=0, ends_page=False):
    """One key pressed and released, as a keyboard does it (Enter and Space
    carry their text, so they click buttons and submit forms). With ends_page
    the key closes the page (a dialog's answer): neither answer may come."""
    if ends_page:
        try:
            press(page, name, modifiers)
        except (websocket.WebSocketException, OSError):
            pass
        return
    key, code, vk = KEYS[name]
    text = {"Enter": "\r", " ": " "}.get(name)
    down = {"type": "keyDown" if text else "rawKeyDown", "key": key, "code": code,
            "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk, "modifiers": modifiers}
    if text and not modifiers:
        down.update(text=text, unmodifiedText=text)
    page.call("Input.dispatchKeyEvent", **down)
    page.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code, windowsVirtualKeyCode=vk,
              nativeVirtualKeyCode=vk, modifiers=modifiers)


def type_text(page, text):
    """Characters typed one by one as key presses."""
    for ch in text:
        page.call("Input.dispatchKeyEvent", type="keyDown", key=ch, text=ch, unmodifiedText=ch)
        page.call("Input.dispatchKeyEvent", type="keyUp", key=ch)


def tab_to(page, condition, limit=40, reverse=False, focused=None, settle=0.05):
    """Presses Tab (Shift+Tab with reverse) until condition (a script
    expression, evaluated by focused or page) holds; the number of presses."""
    focused = focused or page
    for count in range(limit + 1):
        if focused.eval(condition) is True:
            return count
        press(page, "Tab", SHIFT if reverse else 0)
        time.sleep(settle)
    raise AssertionError(f"focus never reached {condition} in {limit} presses of Tab")

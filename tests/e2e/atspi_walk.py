"""Drives the real program through the desktop accessibility bus, as a screen reader would.

Run inside a private session bus with an X server on DISPLAY (see atspi_test.sh):
    atspi_walk.py <program> <catalogue en.json>
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

TIMEOUT_S = 30


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, find, timeout=TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            found = find()
        except Exception:  # the tree changes under us while the program builds a screen
            found = None
        if found:
            return found
        time.sleep(0.2)
    fail("not found in time: " + what)


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def find_all(root, predicate):
    return pyatspi.utils.findAllDescendants(root, predicate)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def named(root, role, name):
    matches = find_all(root, lambda n: n is not None and n.getRole() == role and n.name == name and showing(n))
    return matches[0] if matches else None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "press" or action.getName(i) == "Press":
            action.doAction(i)
            return
    fail("no press action on " + node.name)


def main():
    program, catalogue_path = sys.argv[1], sys.argv[2]
    with open(catalogue_path, encoding="utf-8") as f:
        texts = json.load(f)

    env = dict(os.environ)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "LANGUAGE": "en",
        "LANG": "C.UTF-8",
    })
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        app = wait_for("the program on the accessibility bus", lambda: application("quibbet"))

        press(wait_for("the Cards section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["cardsManagement"])))
        press(wait_for("the New group button", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["newGroup"])))
        dialog = wait_for("the New group dialog", lambda: named(app, pyatspi.ROLE_DIALOG, texts["newGroup"]))
        field = wait_for("the group name field", lambda: named(dialog, pyatspi.ROLE_TEXT, texts["enterGroupName"]))
        field.queryEditableText().setTextContents("Birds of Prey")
        press(wait_for("the Add button", lambda: named(dialog, pyatspi.ROLE_PUSH_BUTTON, texts["add"])))
        wait_for("the new group's row", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, "Birds of Prey"))

        press(wait_for("the Settings section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["settings"])))
        rows = [texts[key] for key in ("themeMode", "language", "settingsReminder", "fsrsSettings", "configuration",
                                       "integrations", "ttsVoice", "about")]
        rows.append("Piper")
        for row in rows:
            wait_for("the settings row " + row, lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, row))
        print("OK", flush=True)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        if proc.returncode not in (0, -15):
            log.seek(0)
            print(log.read().decode(errors="replace")[-4000:], flush=True)


if __name__ == "__main__":
    main()

"""Drives the real program through the desktop accessibility bus, as a screen reader would.

Run inside a private session bus with an X server on DISPLAY (see atspi_test.sh):
    atspi_walk.py <program> <catalogue directory>
The walk runs once in English and once in Japanese, each with a fresh home.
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
    # In document order, as pyatspi's findAllDescendants; a node that goes away while the tree
    # is walked (a screen still filling in) reads as None and is passed over instead of ending
    # the walk.
    matches = []

    def visit(node):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if predicate(child):
                matches.append(child)
            visit(child)

    visit(root)
    return matches


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def named(root, role, name):
    matches = find_all(root, lambda n: n is not None and n.getRole() == role and n.name == name and showing(n))
    return matches[0] if matches else None


# Roles of controls a user presses, toggles or types into.
CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_LIST_ITEM,
}


def is_control(node):
    if node is None or not showing(node):
        return False
    role = node.getRole()
    if role == pyatspi.ROLE_SCROLL_BAR:  # named by its orientation, takes no focus
        return False
    return role in CONTROL_ROLES or node.getState().contains(pyatspi.STATE_FOCUSABLE)


def unnamed_controls(root):
    """Shown controls that a screen reader would announce without a name."""
    lacking = find_all(root, lambda n: is_control(n) and not n.name.strip())
    return ["%s under %s" % (n.getRoleName(), n.parent.name if n.parent else "?") for n in lacking]


def expect_all_named(root, where):
    # The tree settles while a screen builds: look again before failing.
    deadline = time.monotonic() + 5
    while True:
        try:
            missing = unnamed_controls(root)
            count = len(find_all(root, is_control)) if not missing else 0
        except Exception:  # a node went away under us
            missing = ["(tree changing)"]
        if not missing:
            print("%s: %d controls, all named" % (where, count), flush=True)
            return
        if time.monotonic() > deadline:
            fail("unnamed controls in %s: %s" % (where, "; ".join(missing)))
        time.sleep(0.3)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "press" or action.getName(i) == "Press":
            action.doAction(i)
            return
    fail("no press action on " + node.name)


def walk(program, texts, language, home):
    env = dict(os.environ)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "LANGUAGE": language,
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
    })
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        app = wait_for("the program on the accessibility bus", lambda: application("quibbet"))

        press(wait_for("the Cards section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["cardsManagement"])))
        press(wait_for("the New group button", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["newGroup"])))
        dialog = wait_for("the New group dialog", lambda: named(app, pyatspi.ROLE_DIALOG, texts["newGroup"]))
        expect_all_named(dialog, "the New group dialog")
        field = wait_for("the group name field", lambda: named(dialog, pyatspi.ROLE_TEXT, texts["enterGroupName"]))
        field.queryEditableText().setTextContents("Birds of Prey")
        press(wait_for("the Add button", lambda: named(dialog, pyatspi.ROLE_PUSH_BUTTON, texts["add"])))
        wait_for("the new group's row", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, "Birds of Prey"))
        expect_all_named(app, "the Cards section")

        # Nothing to review: the end view of the session, with its start control.
        press(wait_for("the Review section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["review"])))
        wait_for("the review end view", lambda: find_all(
            app, lambda n: n is not None and showing(n) and n.name == texts["allDoneForNow"]))
        expect_all_named(app, "the review end view")

        press(wait_for("the Statistics section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["statistics"])))
        expect_all_named(app, "the Statistics section")

        press(wait_for("the Settings section", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, texts["settings"])))
        rows = [texts[key] for key in ("themeMode", "language", "settingsReminder", "fsrsSettings", "configuration",
                                       "integrations", "ttsVoice", "about")]
        rows.append("Piper")
        for row in rows:
            wait_for("the settings row " + row, lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, row))
        expect_all_named(app, "the Settings section")
        print("OK " + language, flush=True)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        if proc.returncode not in (0, -15):
            log.seek(0)
            print(log.read().decode(errors="replace")[-4000:], flush=True)


def main():
    program, catalogues = sys.argv[1], sys.argv[2]
    for language in ("en", "ja"):
        with open(os.path.join(catalogues, language + ".json"), encoding="utf-8") as f:
            texts = json.load(f)
        with tempfile.TemporaryDirectory() as home:
            walk(program, texts, language, home)

if __name__ == "__main__":
    main()

"""A study reminder set through the reminder dialog of the real program reaches the desktop in
the user's language: through the notification daemon (dunst) when one runs, else through
notify-send (a stub first on PATH that records its arguments).

    reminder_test.py <program> <catalogue directory>

The program's clock starts at 20:00:40 (QUIBBET_TEST_CLOCK_START); the dialog, driven through
the accessibility bus, moves the stored 20:00 on to 20:01, so the reminder is due about 20 s
after the start. Exits 0 when both cases hold, 1 when one fails, 77 when a tool is missing.
"""

import datetime
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_session as e2e  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
LANGUAGE = "de"
DUE_S = 60
WINDOW_S = 3.0


def drive_dialog(texts):
    """In a child process on the program's bus: Settings, the reminder row, minute +1, Save."""
    import pyatspi  # noqa: F401  on the bus of this process's environment
    import atspi_walk as walk

    app = walk.wait_for("the program on the accessibility bus", lambda: walk.application("quibbet"))
    push = pyatspi.ROLE_PUSH_BUTTON
    walk.press(walk.wait_for("the Settings section", lambda: walk.named(app, push, texts["settings"])))
    walk.press(walk.wait_for("the reminder row", lambda: walk.named(app, push, texts["settingsReminder"])))
    minute = texts["reminderSelectTime"] + " (min)"
    walk.press(walk.wait_for("the minute's +1 arrow", lambda: walk.named(app, push, minute + " +1")))
    field = walk.wait_for("the minute field", lambda: walk.named(app, pyatspi.ROLE_TEXT, minute))
    shown = field.queryText().getText(0, -1)
    if shown != "01":
        walk.fail("the minute field shows %r, not 01" % shown)
    walk.press(walk.wait_for("the Save button", lambda: walk.named(app, push, texts["save"])))
    walk.wait_for("the dialog to close", lambda: walk.named(app, pyatspi.ROLE_TEXT, minute) is None)
    print("saved 20:01", flush=True)


def run_case(name, program, catalogues, texts, x, work):
    home = work.home(name)
    bus = work.bus()
    # Found through the session bus only: no address on the X root window the cases share.
    # Its socket goes under XDG_RUNTIME_DIR: one of its own, beside the other case's.
    work.start([LAUNCHER, "--launch-immediately"], dict(bus.env(), XDG_RUNTIME_DIR=os.path.join(home, "run")),
               log_name=name + "-atspi.log", unset=("DISPLAY", "AT_SPI_BUS_ADDRESS"))
    extra = {
        "LANGUAGE": LANGUAGE,
        "TZ": "UTC",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QUIBBET_TEST_CLOCK_START": datetime.datetime.utcnow().strftime("%Y-%m-%dT20:00:40"),
    }
    calls_log = None
    sent_log = work.path(name + "-notify-send.txt")
    if name == "dunst":
        work.dunst(bus, x.display)
        calls_log = name + "-notify-calls.log"
        work.monitor_notify(bus, calls_log)
    # notify-send is stubbed in both cases: with dunst it must not be needed.
    stub_dir = work.path(name + "-bin")
    os.makedirs(stub_dir)
    with open(os.path.join(stub_dir, "notify-send"), "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\t" "$a"; done >>"%s"\necho >>"%s"\n' % (sent_log, sent_log))
    os.chmod(os.path.join(stub_dir, "notify-send"), 0o755)
    extra["PATH"] = stub_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    app = e2e.Program(program, home, x.display, bus.address, extra)
    try:
        window = app.wait_for_window(WINDOW_S)
        if window is None:
            return "no window mapped within %.0f s" % WINDOW_S, app.log_text()
        # No DISPLAY: the accessibility bus is then found through this case's session bus,
        # not through the X root window that the cases share.
        drive_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "AT_SPI_BUS_ADDRESS")}
        drive_env.update(bus.env())
        drive = subprocess.run([e2e.PYTHON, os.path.abspath(__file__), "--drive", catalogues], env=drive_env,
                               capture_output=True, text=True, timeout=60)
        if drive.returncode != 0:
            return "the dialog was not driven: " + drive.stdout + drive.stderr, app.log_text()

        title = texts["reminderTitle"]
        body_start = texts["reminderBody"].split("{newCount}")[1].split("{recallCount}")[0]  # " neue, "
        if name == "dunst":
            def arrived():
                return [c for c in e2e.notify_calls(work.path(calls_log)) if c[1] == title]
        else:
            def arrived():
                return [line.split("\t") for line in e2e.read(sent_log).splitlines() if title in line.split("\t")]
        if not e2e.wait_until(lambda: arrived(), DUE_S):
            return ("no reminder titled %r arrived (Notify calls: %s; notify-send: %r)"
                    % (title, e2e.notify_calls(work.path(calls_log)) if calls_log else "-", e2e.read(sent_log)),
                    app.log_text())
        got = arrived()[0]
        if name == "dunst":
            if got[0] != "quibbet" or body_start not in got[2]:
                return "the daemon got %r" % (got,), app.log_text()
            if e2e.read(sent_log):
                return "notify-send ran beside the daemon: %r" % e2e.read(sent_log), app.log_text()
        elif got[:3] != ["--icon=dialog-information", "--", title] or body_start not in got[3]:
            return "notify-send got %r" % (got,), app.log_text()
        e2e.log("ok %s: %r arrived %.1f s after the start" % (name, title, time.monotonic() - app.started))

        app.request_close(window)
        status = app.wait_exit(10)
        if status != 0:
            return "exit status %s after the close request" % status, app.log_text()
        return None, None
    finally:
        app.end()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--drive":
        with open(os.path.join(sys.argv[2], LANGUAGE + ".json"), encoding="utf-8") as f:
            drive_dialog(json.load(f))
        return 0
    program, catalogues = sys.argv[1], sys.argv[2]
    e2e.require("Xvfb", "dbus-run-session", "dbus-send", "dbus-monitor", "xdotool", "dunst", LAUNCHER)
    try:
        subprocess.run([e2e.PYTHON, "-c", "import pyatspi"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        e2e.skip("missing python3-pyatspi")
    with open(os.path.join(catalogues, LANGUAGE + ".json"), encoding="utf-8") as f:
        texts = json.load(f)
    cases = ["dunst", "no-daemon"]
    failures = []
    with e2e.Xvfb() as x, e2e.Workspace() as work:
        def worker(name):
            try:
                problem, log_text = run_case(name, program, catalogues, texts, x, work)
            except Exception as error:  # a helper that did not start is a failure of the case
                problem, log_text = "%s: %s" % (type(error).__name__, error), ""
            if problem:
                failures.append(name)
                e2e.log("FAIL %s: %s\n--- program log (end)\n%s\n---" % (name, problem, (log_text or "")[-3000:]))

        threads = [threading.Thread(target=worker, args=(name,)) for name in cases]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    e2e.log("%d passed, %d failed" % (len(cases) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

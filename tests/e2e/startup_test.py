"""The real program opens its window on every kind of desktop session bus and quits on a close
request: with dunst, with a daemon that never answers, with one that answers after 10 s, with
no daemon, with no bus at all, and with a bus that dies while the program runs.

    startup_test.py <program>

Exits 0 when every case holds, 1 when one fails, 77 when a tool is missing.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_session as e2e  # noqa: E402

WINDOW_S = 3.0
QUIT_S = 10.0
# Cases start a few at a time: on two cores six programs starting at once measure the machine.
PARALLEL = 3


def run_case(name, program, x, work):
    home = work.home(name)
    bus = None
    if name != "no-bus":
        bus = work.bus()
    if name in ("dunst", "bus-dies"):
        work.dunst(bus, x.display)
    elif name == "silent-daemon":
        work.stub_daemon(bus, "silent")
    elif name == "slow-daemon":
        work.stub_daemon(bus, "slow")
    app = e2e.Program(program, home, x.display, bus.address if bus else None)
    try:
        window = app.wait_for_window(WINDOW_S)
        if window is None:
            return "no window mapped within %.0f s (exit %s)" % (WINDOW_S, app.proc.poll()), app.log_text()
        mapped = time.monotonic() - app.started
        if name == "bus-dies":
            if not bus.kill_daemon():
                return "could not kill the bus", app.log_text()
            time.sleep(1.0)
            if app.proc.poll() is not None:
                return "ended when the bus died (exit %s)" % app.proc.returncode, app.log_text()
        if not app.request_close(window):
            return "the window was gone before the close request (exit %s)" % app.proc.poll(), app.log_text()
        status = app.wait_exit(QUIT_S)
        if status is None:
            return "still running %.0f s after the close request" % QUIT_S, app.log_text()
        if status != 0:
            return "exit status %d after the close request" % status, app.log_text()
        e2e.log("ok %s: window after %.2f s, quit with 0" % (name, mapped))
        return None, None
    finally:
        app.end()


def main():
    program = sys.argv[1]
    e2e.require("Xvfb", "dbus-run-session", "dbus-send", "xdotool", "dunst")
    try:
        import gi  # noqa: F401  the stub daemons use it
    except ImportError:
        e2e.skip("missing python3-gi")
    cases = ["dunst", "silent-daemon", "slow-daemon", "no-daemon", "no-bus", "bus-dies"]
    failures = []
    slots = threading.Semaphore(PARALLEL)
    with e2e.Xvfb() as x, e2e.Workspace() as work:
        def worker(name):
            with slots:
                try:
                    problem, log_text = run_case(name, program, x, work)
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

"""Shared pieces of the end-to-end tests: an X server, private session buses, notification
daemons and the real program started on them and watched from outside.

Used as a module (tests/e2e on sys.path):

    import e2e_session as e2e
    e2e.require("Xvfb", "dbus-run-session", "xdotool")       # exits 77 when one is missing
    with e2e.Xvfb() as x, e2e.Workspace() as work:
        bus = work.bus()                                      # dbus-run-session, no activation
        app = e2e.Program(program, work.home("a"), x.display, bus.address)
        window = app.wait_for_window(3.0)
        app.request_close(window)
        app.wait_exit(10)

Every process started here is ended by the object that started it (or by the Workspace).
"""

import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

# A session bus like the desktop's, without service activation: nothing (dunst included) is
# started behind the test's back just because it is installed.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def log(message):
    print(message, flush=True)


def skip(message):
    log("SKIP: " + message)
    sys.exit(SKIP)


def require(*tools):
    """Exits with 77 (skipped) when a command is missing."""
    for tool in tools:
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            skip("missing " + tool)


def _die_with_parent():
    # Run in the child before exec: it ends when this test process dies, however it dies.
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def end_process(proc, wait_s=5):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(wait_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Xvfb:
    """An X server on a free display."""

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "1280x900x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            end_process(self.proc)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        end_process(self.proc)


class Bus:
    """A private session bus from dbus-run-session, alive until stop()."""

    def __init__(self, config_file=None):
        command = ["dbus-run-session"]
        if config_file:
            command += ["--config-file=" + config_file]
        # The inner shell prints the address and waits until its input closes.
        command += ["--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null']
        # Its input is a pipe from here: when this process dies, cat ends and the bus with it.
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-run-session gave no address")

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def kill_daemon(self):
        """The bus dies under its clients: its dbus-daemon is killed."""
        daemons = subprocess.run(["pgrep", "-s", str(self.proc.pid), "-x", "dbus-daemon"],
                                 capture_output=True, text=True).stdout.split()
        for pid in daemons:
            os.kill(int(pid), signal.SIGKILL)
        return bool(daemons)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Workspace:
    """A temporary directory holding homes, buses and helper processes; ends them all."""

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="quibbet-e2e-")
        self.config = os.path.join(self.root, "session.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(dir=self.root))
        self.buses = []
        self.processes = []
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.processes):
            end_process(proc)
        for bus in self.buses:
            bus.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def home(self, name):
        home = self.path(name)
        for sub in ("run", ".config", ".local/share"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "run"), 0o700)
        return home

    def bus(self, activation=False):
        bus = Bus(None if activation else self.config)
        self.buses.append(bus)
        return bus

    def start(self, command, env=None, log_name=None, unset=(), **kwargs):
        """A helper process (a daemon, a monitor) ended with the workspace; `unset` names
        variables of this process's environment that it must not see."""
        full_env = {k: v for k, v in os.environ.items() if k not in unset}
        full_env.update(env or {})
        out = open(self.path(log_name), "wb") if log_name else subprocess.DEVNULL
        proc = subprocess.Popen(command, env=full_env, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=_die_with_parent, **kwargs)
        self.processes.append(proc)
        return proc

    def stub_daemon(self, bus, mode, record=None):
        """tests/e2e/notification_daemon_stub.py on `bus`; returns once it owns the name."""
        ready = self.path("stub-%s-%d.ready" % (mode, len(self.processes)))
        command = [PYTHON, os.path.join(HERE, "notification_daemon_stub.py"), "--mode", mode, "--ready", ready]
        if record:
            command += ["--record", record]
        proc = self.start(command, bus.env(), log_name="stub-%s.log" % mode)
        wait_until(lambda: os.path.exists(ready) or proc.poll() is not None, 10, "the stub daemon")
        if proc.poll() is not None:
            raise RuntimeError("the stub daemon ended: " + read(self.path("stub-%s.log" % mode)))
        return proc

    def dunst(self, bus, display):
        """The real dunst on `bus`; returns once it owns the notification name."""
        config = self.path("dunstrc")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[global]\n    timeout = 30\n")
        proc = self.start(["dunst", "-config", config], dict(bus.env(), DISPLAY=display), log_name="dunst.log")
        wait_until(lambda: owns_name(bus, "org.freedesktop.Notifications") or proc.poll() is not None, 10, "dunst")
        if proc.poll() is not None:
            raise RuntimeError("dunst ended: " + read(self.path("dunst.log")))
        return proc

    def monitor_notify(self, bus, log_name="notify-calls.log"):
        """dbus-monitor recording every Notify call on `bus`; read them with notify_calls()."""
        proc = self.start(["dbus-monitor", "--session",
                           "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                          bus.env(), log_name=log_name)
        time.sleep(0.3)  # it subscribes before it prints anything
        return proc


def sanitized(program):
    """True for a build with AddressSanitizer, which starts several times slower: deadlines
    meant for the normal build are widened there."""
    marker = b"__asan_init"
    tail = b""
    with open(program, "rb") as f:
        while True:
            chunk = f.read(1 << 23)
            if not chunk:
                return False
            if marker in tail + chunk:
                return True
            tail = chunk[-len(marker):]


def owns_name(bus, name):
    result = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:" + name],
        env=dict(os.environ, **bus.env()), capture_output=True, text=True, timeout=5)
    return "boolean true" in result.stdout


def notify_calls(path):
    """The (app name, summary, body) of each Notify call in a dbus-monitor log."""
    calls = []
    current = None
    for line in read(path).splitlines():
        if line.startswith("method call") and "member=Notify" in line:
            current = []
            calls.append(current)
        elif current is not None and line.startswith("   string "):
            current.append(line[len("   string "):].strip()[1:-1])
    return [(c[0], c[2], c[3]) for c in calls if len(c) >= 4]


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(check, timeout_s, what=None, step_s=0.05):
    deadline = time.monotonic() + timeout_s
    while True:
        if check():
            return True
        if time.monotonic() > deadline:
            if what:
                raise TimeoutError("not in time: " + what)
            return False
        time.sleep(step_s)


def program_env(home, display, bus_address=None, extra=None):
    """The environment of a fresh desktop user. Without `bus_address` there is no session bus:
    the address points at nothing, so no bus is autolaunched either."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "AT_SPI", "QT_"))}
    env.update({
        "HOME": home,
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "DISPLAY": display,
        "QT_QPA_PLATFORM": "xcb",
        "LANG": "C.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS": bus_address or "unix:path=" + os.path.join(home, "no-bus-here"),
    })
    env.update(extra or {})
    return env


class Program:
    """The real program, started on its own and watched from outside through X."""

    def __init__(self, program, home, display, bus_address=None, extra_env=None):
        self.display = display
        self.log_path = os.path.join(home, "program.log")
        self.env = program_env(home, display, bus_address, extra_env)
        self.started = time.monotonic()
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([program], env=self.env, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)

    def log_text(self):
        self.log_file.flush()
        return read(self.log_path)

    def visible_windows(self):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                                env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True)
        return [int(w) for w in result.stdout.split()]

    def wait_for_window(self, timeout_s):
        """The first mapped top-level window of the program, or None when none came in time
        (counted from the launch)."""
        deadline = self.started + timeout_s
        while time.monotonic() < deadline and self.proc.poll() is None:
            windows = self.visible_windows()
            if windows:
                return windows[0]
            time.sleep(0.05)
        return None

    def request_close(self, window):
        """What a window manager sends when the user closes the window; False when the
        window was gone."""
        return send_delete_window(self.display, window)

    def wait_exit(self, timeout_s):
        """The exit status, or None while it still runs."""
        try:
            return self.proc.wait(timeout_s)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        end_process(self.proc)
        self.log_file.close()


# --- a close request through Xlib (WM_DELETE_WINDOW), as a window manager sends it

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEventUnion(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


_x11_lock = threading.Lock()
# Xlib ends the process on an X error by default (a window gone in between): report instead.
X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x_errors = []
_on_x_error = X_ERROR_HANDLER(lambda display, event: _x_errors.append(1) or 0)


def send_delete_window(display, window):
    """False when the window was gone."""
    with _x11_lock:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
        x11.XSetErrorHandler(_on_x_error)
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        del _x_errors[:]
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEventUnion)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x11.XOpenDisplay(display.encode())
        if not dpy:
            raise RuntimeError("cannot open display " + display)
        try:
            event = XEventUnion()
            event.xclient.type = 33  # ClientMessage
            event.xclient.send_event = 1
            event.xclient.window = window
            event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
            x11.XSync(dpy, 0)
        finally:
            x11.XCloseDisplay(dpy)
        return not _x_errors

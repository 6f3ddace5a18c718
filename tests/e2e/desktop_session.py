"""A desktop session for programs started from elsewhere (the launch benchmark): an X server,
a private session bus and dunst on it, as the end-to-end tests set them up. Prints

    DISPLAY=:<n>
    DBUS_SESSION_BUS_ADDRESS=<address>

and keeps them until its input closes. Exits 77 when a tool is missing.
"""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_session as e2e  # noqa: E402


def main():
    e2e.require("Xvfb", "dbus-run-session", "dbus-send", "dunst")
    with e2e.Xvfb() as x, e2e.Workspace() as work:
        bus = work.bus()
        work.dunst(bus, x.display)
        print("DISPLAY=" + x.display, flush=True)
        print("DBUS_SESSION_BUS_ADDRESS=" + bus.address, flush=True)
        sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())

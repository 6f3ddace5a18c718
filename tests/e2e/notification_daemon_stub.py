"""A desktop notification daemon (org.freedesktop.Notifications) that misbehaves on purpose.

    notification_daemon_stub.py --mode silent|slow|answer [--record FILE] [--ready FILE]

silent: owns the name and never replies to any call (holds it until the caller gives up).
slow:   replies correctly, 10 seconds late.
answer: replies at once.
Every Notify call's summary and body are appended to --record as one line "summary<TAB>body".
--ready is created once the name is owned.
"""

import argparse
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg direction="out" type="s"/><arg direction="out" type="s"/>
    <arg direction="out" type="s"/><arg direction="out" type="s"/>
  </method>
  <method name="GetCapabilities"><arg direction="out" type="as"/></method>
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
  </method>
  <method name="CloseNotification"><arg direction="in" type="u"/></method>
</interface></node>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("silent", "slow", "answer"), required=True)
    parser.add_argument("--record")
    parser.add_argument("--ready")
    args = parser.parse_args()
    loop = GLib.MainLoop()
    held = []  # invocations never answered stay referenced
    next_id = [0]

    def answer(invocation, method, params):
        if method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stub", "tests", "1.0", "1.2")))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "Notify":
            next_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        else:
            invocation.return_value(None)
        return False

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify" and args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write("%s\t%s\n" % (params[3], params[4]))
        if args.mode == "silent":
            held.append(invocation)
        elif args.mode == "slow":
            GLib.timeout_add(10000, answer, invocation, method, params)
        else:
            answer(invocation, method, params)

    def on_bus(connection, name):
        info = Gio.DBusNodeInfo.new_for_xml(XML)
        connection.register_object(PATH, info.interfaces[0], on_call, None, None)

    def on_name(connection, name):
        if args.ready:
            open(args.ready, "w").close()

    def on_lost(connection, name):
        print("name lost", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the hostile package fixtures of package_service_test.cpp (run in this directory)."""
import os
import struct
import warnings
import zipfile

CARDS = b"front,back,group\nhostile front,hostile back,Hostile\n"


def package(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(name, "w", method) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, b"/etc/passwd")
            else:
                z.writestr(entry[0], entry[1])


def patch(name, entry, local_offset, central_offset, fmt, value):
    """Overwrites one field of an entry's local and central headers."""
    data = bytearray(open(name, "rb").read())
    with zipfile.ZipFile(name) as z:
        info = z.getinfo(entry)
    struct.pack_into(fmt, data, info.header_offset + local_offset, value)
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_len = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_len] == entry.encode():
            struct.pack_into(fmt, data, pos + central_offset, value)
        pos = data.find(b"PK\x01\x02", pos + 4)
    open(name, "wb").write(data)


package("dotdot.zip", [("quibbet.csv", CARDS), ("../evil", b"evil")])
package("absolute.zip", [("quibbet.csv", CARDS), ("/etc/x", b"evil")])
package("drive.zip", [("quibbet.csv", CARDS), ("C:\\x", b"evil")])
package("media_dotdot.zip", [("quibbet.csv", CARDS), ("media/../../x", b"evil")])
link = zipfile.ZipInfo("media/link.png")
link.external_attr = 0o120777 << 16
link.create_system = 3
package("symlink.zip", [("quibbet.csv", CARDS), link])
with zipfile.ZipFile("duplicate.zip", "w") as z:
    z.writestr("quibbet.csv", CARDS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        z.writestr("quibbet.csv", b"front,back,group\nsecond,copy,Hostile\n")
package("case.zip", [("quibbet.csv", CARDS), ("Quibbet.csv", CARDS)])
with zipfile.ZipFile("bomb.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr("quibbet.csv", CARDS)
    z.writestr("media/zeros.png", b"\0" * (42 << 20))
# The cards file says it is 20 bytes long and holds more.
package("lying.zip", [("quibbet.csv", CARDS * 50)])
patch("lying.zip", "quibbet.csv", 22, 24, "<I", 20)
package("encrypted.zip", [("quibbet.csv", CARDS)])
patch("encrypted.zip", "quibbet.csv", 6, 8, "<H", 1)
package("whole.zip", [("quibbet.csv", CARDS), ("media/a.png", b"\x89PNG picture")])
data = open("whole.zip", "rb").read()
open("truncated.zip", "wb").write(data[: len(data) // 2])
os.remove("whole.zip")
open("text.zip", "wb").write(b"These are just words in a file named like an archive.\n")

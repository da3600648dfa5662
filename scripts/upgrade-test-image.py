#!/usr/bin/env python3
"""The image the real-time upgrade scripts program: application code up to 0x1800 and a
data-flash block at 0x1E000.

  upgrade-test-image.py FW.hex [APP.hex [APP.bin]]

FW.hex: the whole image. APP.hex: the application alone (the legacy procedure writes
everything from the lowest address to the highest). APP.bin: the application's bytes, to
compare a controller's flash with."""
import sys

out, app = [], bytearray()


def rec(addr, data, kind=0):
    b = [len(data), (addr >> 8) & 0xFF, addr & 0xFF, kind] + list(data)
    out.append(":" + "".join(f"{x:02X}" for x in b) + f"{(-sum(b)) & 0xFF:02X}")


if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(__doc__)
    sys.exit(0 if len(sys.argv) > 1 else 2)
for a in range(0, 0x1800, 16):
    d = [((x * 131 + 17) ^ (x >> 7)) & 0xFF for x in range(a, a + 16)]
    app += bytes(d)
    rec(a, d)
if len(sys.argv) > 2:
    open(sys.argv[2], "w").write("\r\n".join(out + [":00000001FF"]) + "\r\n")
if len(sys.argv) > 3:
    open(sys.argv[3], "wb").write(app)
rec(0, [0x00, 0x01], 4)
for a in range(0xE000, 0xE0A0, 16):
    rec(a, [((x + 0x10000) * 29 + 5) & 0xFF for x in range(a, a + 16)])
rec(0, [], 1)
open(sys.argv[1], "w").write("\r\n".join(out) + "\r\n")

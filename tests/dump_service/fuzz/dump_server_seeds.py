# A connection that sends the longest body the server takes (64 KiB), then a
# ping; and one that announces a byte more.
import struct

from fuzz_seeds import write

body = 64 * 1024
ping = struct.pack("<II", 2, 0)
write("body_limit", struct.pack("<II", 4, body) + b"u" * body + ping)
write("body_past_limit", ping + struct.pack("<II", 5, body + 1) + b"x" * (body + 1))

# Messages with the longest body a peer may announce (64 KiB): a dump
# request followed by bytes the reader ignores, and a user message.
import struct

from fuzz_seeds import write

body = 64 * 1024
request = struct.pack("<QIII", 0x7ffd1234, 4242, 4243, 11)
write("request_limit", struct.pack("<II", 0, body) + request + b"\xee" * (body - len(request)))
write("user_limit", struct.pack("<II", 9, body) + b"u" * body)

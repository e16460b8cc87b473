# As much unread data as the harness lets wait in the socket (96 KiB), with
# and without waiting for the peer's end.
import struct

from fuzz_seeds import write

for wait in (0, 1):
    write(f"unread_limit_{wait}", struct.pack("<iB", 250, wait) + b"d" * (96 * 1024))

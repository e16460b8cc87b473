# Modules whose notes are as long as the service reads them (64 KiB): the
# build id is the last note, ending at the limit, or running past it.
import struct

from fuzz_seeds import write

LIMIT = 64 * 1024
PHOFF, PHENTSIZE = 64, 56
NOTES_AT = PHOFF + 2 * PHENTSIZE


def note(name, kind, desc):
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(name), len(desc), kind) + pad(name) + pad(desc)


def image(notes_size, past):
    build_id = bytes(range(20))
    filler = LIMIT + past - len(note(b"GNU\0", 3, build_id))
    notes = b""
    while filler - len(notes) > 4096 + 16:
        notes += note(b"XYZ\0", 1, b"\xab" * 4096)
    notes += note(b"XYZ\0", 1, b"\xab" * (filler - len(notes) - 16))
    notes += note(b"GNU\0", 3, build_id)
    header = bytearray(NOTES_AT)
    header[0:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<Q", header, 32, PHOFF)
    struct.pack_into("<HH", header, 54, PHENTSIZE, 2)
    struct.pack_into("<IIQQQQ", header, PHOFF, 1, 5, 0, 0, 0, NOTES_AT + notes_size)  # PT_LOAD
    struct.pack_into("<IIQQQQ", header, PHOFF + PHENTSIZE, 4, 4, NOTES_AT, NOTES_AT, NOTES_AT, notes_size)  # PT_NOTE
    # First byte even: the bytes are the module's memory; second: no further mappings.
    return b"\0\0" + bytes(header) + notes


write("notes_limit", image(LIMIT, 0))
write("notes_past_limit", image(LIMIT + 64, 64))

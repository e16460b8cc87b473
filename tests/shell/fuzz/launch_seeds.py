# A hand-over as long as the first instance reads one (1 MiB): a second
# start with a great many files on its command line.
import json

from fuzz_seeds import filled, write

args = ["kestro-vadu"] + [f"/home/u/Documents/r\u00e9union {i}.docx" for i in range(20000)]
head = json.dumps({"cwd": "/home/u", "args": args}, separators=(",", ":"))[:-2] + ',"'
write("message_limit", filled(head, "a", '"]}', 1024 * 1024))

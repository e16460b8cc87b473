# A block hash list as long as an answer body may be (16 MiB): the master
# hashes of a file of about 460 GiB.
import hashlib

from fuzz_seeds import filled, write

size = 16 * 1024 * 1024
count = size // len('"0cc175b9c0f1b6a831c399e269772661",')
hashes = ",".join(f'"{hashlib.md5(str(i).encode()).hexdigest()}"' for i in range(count - 1))
write("body_limit", filled('{"hashes":[' + hashes, " ", "]}", size))

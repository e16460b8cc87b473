# An installer address as long as the manifest that names it may be (1 MiB):
# plain http to the loopback address, with a long path.
from fuzz_seeds import filled, write

write("address_limit", filled("http://127.0.0.1:8080/dl/", "r%C3%A9union/", "/KestroVadu-2.0.1.run", 1024 * 1024))

# A platform URL as long as the bridge request that carries it may be
# (1 MiB), ending in slashes and blanks by turns.
from fuzz_seeds import filled, write

write("url_limit", filled("https://App.Kestro.Example", "/ ", "/", 1024 * 1024, filler="/"))

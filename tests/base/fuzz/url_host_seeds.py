# A URL as long as the longest body that carries one (1 MiB: a bridge
# request's platform URL, an update manifest's address), its host made of
# many labels, some of them escaped.
from fuzz_seeds import filled, write

write("url_limit", filled("https://c", "a1%2eB2.", "kestro.example/x", 1024 * 1024, filler="c"))

# A document as long as an answer body may be (16 MiB): one text of escapes,
# surrogate pairs among them.
from fuzz_seeds import filled, write

write("body_limit", filled('{"name":"', "\\u00e9\\ud83d\\ude00abc", '"}', 16 * 1024 * 1024))

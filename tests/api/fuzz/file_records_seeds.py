# A record as long as an answer body may be (16 MiB): a file name of
# accented letters written as escapes.
from fuzz_seeds import filled, write

write("body_limit", filled('{"id": 9, "name": "', "R\\u00e9sum\\u00e9 ",
                           '.docx", "parent_id": 7, "size": 1, "md5": "0cc175b9c0f1b6a831c399e269772661"}',
                           16 * 1024 * 1024))

# A token answer as long as pairing reads one (64 KiB).
from fuzz_seeds import filled, write

tokens = '{"access_token":"' + "a" * 32000 + '","token_type":"Bearer","expires_in":3600,"refresh_token":"'
write("answer_limit", filled(tokens, "r", '"}', 64 * 1024))

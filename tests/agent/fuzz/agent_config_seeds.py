# The configuration as the environment carries it at its limit: one
# variable, name, "=" and terminating NUL included, holds at most 128 KiB.
import json

from fuzz_seeds import filled, write

domains = [f"d{i}.kestro.example" for i in range(5000)]
head = json.dumps({"bridge_allowed_domains": domains, "pairing_relays": ["https://relvane.kestro.example"]},
                  separators=(",", ":"))[:-1] + ',"support_user":"'
write("environment_limit", filled(head, "u", '"}', 128 * 1024 - len("KESTRO_VADU_AGENT_CONFIG_JSON=") - 1))

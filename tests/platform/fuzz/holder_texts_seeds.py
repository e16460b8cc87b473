# /proc/locks as long as the probe reads it (16 MiB): locks of every kind,
# blocked waiters among them, the last line cut where the read stops.
from fuzz_seeds import write

size = 16 * 1024 * 1024
kinds = ["POSIX  ADVISORY  WRITE", "FLOCK  ADVISORY  READ ", "OFDLCK ADVISORY  READ ", "LEASE  ACTIVE    WRITE"]
lines = []
total = i = 0
while total < size:
    pid = -1 if kinds[i % 4].startswith("OFDLCK") else 1000 + i
    waiter = "-> " if i % 5 == 4 else ""
    lines.append(f"{i // 5 + 1}: {waiter}{kinds[i % 4]} {pid} fe:00:{10953219 + i} 0 EOF\n")
    total += len(lines[-1])
    i += 1
write("locks_limit", "".join(lines)[:size])

# A deep link as long as a command-line argument may be (128 KiB, its
# terminating NUL included).
from fuzz_seeds import filled, write

head = "lmedit://open?fileId=42&folderId=7&platformUrl=https%3A%2F%2Fapp.kestro.example&name="
write("argument_limit", filled(head, "r%C3%A9union+", "", 128 * 1024 - 1))

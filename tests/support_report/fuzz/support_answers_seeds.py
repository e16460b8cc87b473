# An account answer as long as an answer body may be (16 MiB): the support
# account sees a hundred thousand root folders, and its login, written with
# escapes, fills the rest.
from fuzz_seeds import filled, write

roots = ",".join(str(i) for i in range(100000))
write("body_limit", filled('{"id":7,"roots":[' + roots + '],"login":"', "supp\\u00f6rt ", '"}', 16 * 1024 * 1024))

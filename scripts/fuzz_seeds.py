# What the seed writers of the fuzz harnesses share. scripts/fuzz.sh runs
# each tests/<module>/fuzz/<name>_seeds.py with this folder on PYTHONPATH and
# a folder as its argument, and has the harness read each seed written there
# once before it runs.
import pathlib
import sys


def filled(head, unit, tail, size, filler="x"):
    """head, unit as often as it fits, filler, then tail: size bytes of ASCII."""
    count, rest = divmod(size - len(head) - len(tail), len(unit))
    text = head + unit * count + filler * rest + tail
    assert len(text.encode()) == size
    return text


def write(name, seed):
    """Puts a seed (text or bytes) into the folder."""
    path = pathlib.Path(sys.argv[1], name)
    if isinstance(seed, str):
        path.write_text(seed)
    else:
        path.write_bytes(seed)

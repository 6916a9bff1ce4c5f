#!/usr/bin/env python3
"""Apply several replacements in one pass, streaming standard input to standard output.

    python3 multi_replace.py SEARCH_HEX:REPLACEMENT_HEX ... < in > out

This is the Python peer that bench/run times rebyte's rules against: one re.sub with an
alternation of the search strings, in the order given, and a dict lookup of the
replacement, so that the first search string that matches at an offset wins, as in
rebyte's rules and perl's alternation.  The input is read in 1 MiB chunks and cut after
the last newline of each; the search strings may hold no newline, so no match can cross
the cut.
"""

import re
import sys

CHUNK = 1 << 20


def main() -> int:
    pairs = [arg.split(":") for arg in sys.argv[1:]]
    if not pairs or any(len(p) != 2 for p in pairs):
        sys.stderr.write(__doc__)
        return 2
    rules = {}
    for search_hex, replacement_hex in pairs:
        search = bytes.fromhex(search_hex)
        if not search or b"\n" in search:
            sys.stderr.write("multi_replace.py: a search string must be non-empty and hold no newline\n")
            return 2
        rules.setdefault(search, bytes.fromhex(replacement_hex))
    pattern = re.compile(b"|".join(re.escape(s) for s in rules))
    replace = lambda m: rules[m.group()]  # noqa: E731
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    carry = b""
    while chunk := inp.read(CHUNK):
        buf = carry + chunk
        cut = buf.rfind(b"\n") + 1
        out.write(pattern.sub(replace, buf[:cut]))
        carry = buf[cut:]
    out.write(pattern.sub(replace, carry))
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Replace every occurrence of a byte string, streaming standard input to standard output.

    python3 stream_replace.py SEARCH_HEX REPLACEMENT_HEX < in > out

This is the Python peer that bench/run times rebyte against: it reads 1 MiB chunks into
one buffer and replaces on each with bytearray.replace (the search of bytes.replace),
carrying the last len(search)-1 bytes over to the next chunk so that matches across chunk
boundaries are found.  Matches are found left to right without overlap, as bytes.replace
does on a whole buffer.

The carry-over logic assumes that no two occurrences of the search string overlap in the
input.  That always holds when no proper prefix of it is also a suffix; for a search that
begins and ends alike (/api/v1/), bench/run's data is made so that they never overlap
(datasets.hides_a_match), and bench/run compares this script's output with rebyte's.
"""

import sys

CHUNK = 1 << 20


def stream_replace(inp, out, search: bytes, replacement: bytes) -> None:
    keep = len(search) - 1  # bytes that may start a match completed by the next chunk
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    carried = 0  # bytes at the front of buf kept from the previous chunk
    while True:
        got = inp.readinto(view[carried:])
        if not got:
            break
        end = carried + got
        data = buf if end == len(buf) else buf[:end]
        cut = max(0, end - keep)
        # A match that starts before the cut but runs past it lies wholly in data:
        # move the cut to its end so it is replaced now and not split.
        p = data.find(search, max(0, cut - keep))
        if 0 <= p < cut:
            cut = p + len(search)
        # data[cut:] is too short to hold a match and no match crosses the cut, so it
        # comes out of replace unchanged at the end: write all but it, carry it over.
        replaced = data.replace(search, replacement)
        tail = end - cut
        out.write(memoryview(replaced)[:len(replaced) - tail])
        buf[:tail] = data[cut:end]
        carried = tail
    out.write(view[:carried])  # shorter than the search string: cannot hold a match


def main() -> int:
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    search = bytes.fromhex(sys.argv[1])
    replacement = bytes.fromhex(sys.argv[2])
    if not search:
        sys.stderr.write("stream_replace.py: the search string must not be empty\n")
        return 2
    stream_replace(sys.stdin.buffer, sys.stdout.buffer, search, replacement)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

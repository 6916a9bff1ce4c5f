#!/usr/bin/env python3
"""Write bytes at offsets of an existing file, in place, changing nothing else.

    python3 put_bytes.py FILE OFFSET HEX [OFFSET HEX ...]

bench/run restores its edit file with it between timed runs of --in-place and
--overwrite, so that every run finds and changes the same sites.
"""

import os
import sys


def main() -> int:
    if len(sys.argv) < 4 or len(sys.argv) % 2 != 0:
        sys.stderr.write(__doc__)
        return 2
    fd = os.open(sys.argv[1], os.O_WRONLY)
    try:
        for offset, data in zip(sys.argv[2::2], sys.argv[3::2]):
            data = bytes.fromhex(data)
            if os.pwrite(fd, data, int(offset)) != len(data):
                sys.stderr.write(f"put_bytes.py: short write at {offset}\n")
                return 1
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())

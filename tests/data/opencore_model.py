#!/usr/bin/env python3
"""OpenCore's data patches (Find, Mask, Replace, ReplaceMask, Count, Skip, Limit), modelled
the way its patcher applies them, against rebyte running each as one rule:
Find => Replace mask=Mask replace-mask=ReplaceMask max=Count skip=Skip range=:Limit.

The patcher tries every offset from the left, a match taking the Find's length with the
bytes under Mask agreeing; a match is skipped (Skip) or replaced in place, bits of
ReplaceMask from Replace and the rest kept, and the search goes on after it, until Count
replacements (0: no end). Limit > 0 searches only the first Limit bytes.

Hosts are built from copies of the Find with bits outside the Mask changed (still
matches), with one bit inside it changed (near misses), overlapping and cut short.
Usage: opencore_model.py REBYTE [CASES]; prints the first difference and exits 1.
"""
import random
import subprocess
import sys


def patch(data, find, mask, replace, replace_mask, count, skip, limit):
    """The patched data and the number of replacements."""
    data = bytearray(data)
    size = len(data) if limit == 0 or limit > len(data) else limit
    length = len(find)
    mask = mask or bytes([0xFF] * length)
    replaced = 0
    offset = 0
    while offset + length <= size:
        if any((data[offset + j] & mask[j]) != (find[j] & mask[j]) for j in range(length)):
            offset += 1
            continue
        if skip > 0:
            skip -= 1
        else:
            for j in range(length):
                keep = 0xFF if replace_mask is None else replace_mask[j]
                data[offset + j] = (data[offset + j] & ~keep & 0xFF) | (replace[j] & keep)
            replaced += 1
        offset += length
        if count > 0 and replaced == count:
            break
    return bytes(data), replaced


MASK_BYTES = [0xFF, 0xFF, 0xFE, 0x81, 0x7F, 0xF0, 0x0F, 0x00, 0xEF]


def random_case(rng):
    length = rng.choice([1, 2, 3, 4, 4, 5, 6, 8, 12, 17])
    find = bytes(rng.choice([0x11, 0x22, 0x33, 0x44, 0x90, 0xE8, rng.randrange(256)])
                 for _ in range(length))
    mask = bytes(rng.choice(MASK_BYTES) for _ in range(length)) if rng.random() < 0.8 else None
    replace = bytes(rng.randrange(256) for _ in range(length))
    replace_mask = (bytes(rng.choice(MASK_BYTES + [0x81, 0xFF]) for _ in range(length))
                    if rng.random() < 0.5 else None)
    effective = mask or bytes([0xFF] * length)
    host = bytearray()
    for _ in range(rng.randrange(1, 12)):
        piece = bytearray(find)
        kind = rng.random()
        if kind < 0.35:  # a match with its free bits changed
            for j in range(length):
                piece[j] ^= rng.randrange(256) & ~effective[j] & 0xFF
        elif kind < 0.7:  # a near miss: one bit under the mask changed
            free = [(j, b) for j in range(length) for b in range(8) if effective[j] >> b & 1]
            if free:
                j, b = rng.choice(free)
                piece[j] ^= 1 << b
        elif kind < 0.85:  # cut short, so that the next copy overlaps it
            del piece[rng.randrange(length):]
        host += piece
        host += bytes(rng.choice(find + bytes([0x00, 0xFF])) for _ in range(rng.randrange(3)))
    count = rng.choice([0, 0, 1, 2, 3])
    skip = rng.choice([0, 0, 0, 1, 2])
    limit = rng.choice([0, 0, rng.randrange(len(host) + 2)])
    return bytes(host), find, mask, replace, replace_mask, count, skip, limit


def rule_text(find, mask, replace, replace_mask, count, skip, limit):
    words = [find.hex(), "=>", replace.hex()]
    if mask is not None:
        words.append("mask=" + mask.hex())
    if replace_mask is not None:
        words.append("replace-mask=" + replace_mask.hex())
    if count > 0:
        words.append(f"max={count}")
    if skip > 0:
        words.append(f"skip={skip}")
    if limit > 0:
        words.append(f"range=:{limit}")
    return " ".join(words)


def main():
    program = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    rng = random.Random(26)
    # The sample of the bug report first: classic -S misses offset 1, the patcher does not.
    fixed = [(b"\x11\x11\x22\x33\x44", b"\x11\x22\x33\x44", b"\xff\xfe\xff\xff",
              b"\x44\x33\x22\x11", None, 0, 0, 0)]
    changed = 0
    for case in fixed + [random_case(rng) for _ in range(cases)]:
        host, find, mask, replace, replace_mask, count, skip, limit = case
        want, replaced = patch(host, find, mask, replace, replace_mask, count, skip, limit)
        text = rule_text(find, mask, replace, replace_mask, count, skip, limit)
        run = subprocess.run([program, "--rule=" + text], input=host, capture_output=True)
        status = 0 if replaced > 0 else 1
        if run.stdout != want or run.returncode != status or run.stderr:
            print(f"--rule='{text}' on {host.hex()}:\n  want {want.hex()} status {status}\n"
                  f"  got  {run.stdout.hex()} status {run.returncode} {run.stderr!r}")
            return 1
        changed += replaced > 0
    print(f"{len(fixed) + cases} patches, {changed} of them changed their host")
    return 0


if __name__ == "__main__":
    sys.exit(main())

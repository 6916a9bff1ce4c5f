#!/usr/bin/env python3
"""The --diff section of the benchmark: making a patch and applying it.

Two generated images, each with a patched copy:
    256 MiB with 1,000 changed sites of 1 to 16 bytes,
    1 GiB with 10.
An image is code-like: stretches of random bytes, a few dozen short sequences that
recur everywhere (as function prologues and common instructions do), and zero padding
between them, so that most changes are unique with a few bytes of context and some need
many or are pinned.  Generated once, with a fixed seed, into bench/data/.

For each image it times (medians of --rounds):
    rebyte --diff OLD NEW -o RULES                      (making the patch)
    rebyte --rules=RULES --count OLD                    (one counting pass with its rules)
    rebyte --rules=RULES --in-place COPY                (applying it; COPY restored before each)
    rebyte -s DEADBEEF -r CAFEBABE -i OLD -o OUT        (one classic -s pass)
and prints the two ratios the targets are stated in: --diff at most 10 times the --count
pass, --in-place at most 2 times the classic pass.  The patched copy is checked against
NEW (SHA-256); a difference or a failed run is reported and makes the exit status 1.

Run from the top of a clone: bench/diff_bench.py [--rebyte PATH] [--rounds N] [--sizes 256,1024]
(bench/run runs it as its "diff" section).
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parent / "data"
MIB = 1 << 20
SITES = {256: 1000, 1024: 10}  # image size in MiB: changed sites, as the targets are stated


def image(size: int, seed: int) -> bytes:
    """Code-like bytes: random stretches, recurring idioms and zero padding."""
    rng = random.Random(seed)
    idioms = [rng.randbytes(rng.randrange(4, 24)) for _ in range(48)]
    parts, total = [], 0
    while total < size:
        kind = rng.random()
        if kind < 0.55:
            part = rng.randbytes(rng.randrange(16, 512))
        elif kind < 0.9:
            part = rng.choice(idioms)
        else:
            part = bytes(rng.randrange(1, 64))
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


def prepare(size_mib: int) -> tuple:
    """OLD and NEW for an image size, generated once."""
    old = DATA_DIR / f"diff-{size_mib}.old"
    new = DATA_DIR / f"diff-{size_mib}.new"
    if old.exists() and new.exists() and old.stat().st_size == size_mib * MIB:
        return old, new
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    data = image(size_mib * MIB, seed=size_mib)
    old.write_bytes(data)
    changed = bytearray(data)
    rng = random.Random(size_mib + 1)
    for at in rng.sample(range(len(data) - 16), SITES[size_mib]):
        for k in range(rng.randrange(1, 17)):
            changed[at + k] ^= rng.randrange(1, 256)
    new.write_bytes(bytes(changed))
    return old, new


def timed(argv: list, before=None) -> tuple:
    if before is not None:
        before()
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start, done


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(MIB):
            digest.update(block)
    return digest.hexdigest()


def run(rebyte: Path, applier: Path, size_mib: int, rounds: int, work: Path, problems: list) -> None:
    old, new = prepare(size_mib)
    rules, copy, out = work / "rules", work / "copy", work / "out"
    runs = []
    for _ in range(rounds):
        seconds, done = timed([str(rebyte), "--diff", str(old), str(new), "-o", str(rules)])
        if done.returncode != 0:
            problems.append(f"--diff of {old.name}: status {done.returncode}: {done.stderr.decode().strip()}")
            return
        runs.append(seconds)
    seconds = statistics.median(runs)
    rule_count = sum(1 for line in rules.read_text().splitlines() if line and not line.startswith("#"))
    pinned = rules.read_text().count("# pinned")
    print(f"\n{size_mib} MiB image, {SITES[size_mib]} changed sites: {rule_count} rules ({pinned} pinned)")
    print(f"  --diff                  {seconds:8.2f} s")

    def median_of(argv, before=None, ok=(0,)):
        times = []
        for _ in range(rounds):
            t, result = timed(argv, before)
            if result.returncode not in ok:
                problems.append(f"{' '.join(argv[1:3])}: status {result.returncode}: {result.stderr.decode().strip()}")
                return None
            times.append(t)
        return statistics.median(times)

    count = median_of([str(applier), f"--rules={rules}", "--count", str(old)])
    # The copy restored and written back before each run (os.sync), so that the run's own
    # fsync does not wait for the restoring's dirty pages; the classic pass starts as clean.
    in_place = median_of([str(applier), f"--rules={rules}", "--in-place", str(copy)],
                         before=lambda: (shutil.copyfile(old, copy), os.sync()))
    # Status 1: the classic pass found nothing to replace, as intended.
    classic = median_of([str(applier), "-s", "DEADBEEF", "-r", "CAFEBABE", "-i", str(old), "-o", str(out)],
                        before=os.sync, ok=(0, 1))
    if in_place is not None and sha256(copy) != sha256(new):
        problems.append(f"--in-place with the rules of {old.name} did not give {new.name}")
    for name, value in (("--count (its rules)", count), ("--in-place (its rules)", in_place),
                        ("classic -s", classic)):
        print(f"  {name:23} {value:8.2f} s" if value is not None else f"  {name:23}   failed")
    if count:
        print(f"  --diff / --count        {seconds / count:8.1f}   (target: at most 10)")
    if in_place and classic:
        print(f"  --in-place / classic -s {in_place / classic:8.1f}   (target: at most 2)")


def main() -> int:
    p = argparse.ArgumentParser(description="Time rebyte --diff and the rules it writes.")
    p.add_argument("--rebyte", default="build/rebyte")
    p.add_argument("--apply-rebyte", help="the rebyte that applies the rules (default: --rebyte)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--sizes", default="256,1024", help="image sizes in MiB, from 256 and 1024")
    args = p.parse_args()
    rebyte = Path(args.rebyte).resolve()
    applier = Path(args.apply_rebyte).resolve() if args.apply_rebyte else rebyte
    problems = []
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="diff-", dir=DATA_DIR))
    try:
        for size in (int(s) for s in args.sizes.split(",")):
            run(rebyte, applier, size, args.rounds, work, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for message in problems:
        print(f"!!! {message}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Trees and cores: rebyte over directory trees and on several cores, against ripgrep.

Data (made once into bench/data/tree/):
    libs/1, libs/2, libs/3   three copies (cp -a: symbolic links kept as links, hard links
                          made files of their own, which rg and find count each) of this
                          machine's /usr/lib/x86_64-linux-gnu, about 15,000 regular files
    big.bin               --big-gib GiB (default 4) of random bytes with 8 DE AD BE EF
    edit/                 1,000 files of 4 KiB to 512 KiB of random bytes in 10 folders,
                          each with one DE AD BE EF; restored and synced before every run
    the 1 GiB code-like pair of bench/images.py (codelike-1024) for --diff
Rows (N = 1, 4 and all the CPUs this process may use):
    --count --recursive --jobs=N, one 4-byte rule ("GLIB") and 16 of them,
      against rg -c --count-matches -j N with the same patterns
    --list --recursive --jobs=N, one rule, against rg -b -o -j N
    --count --jobs=4 and --jobs=1 of big.bin
    --diff --jobs=4 and --jobs=1 of the 1 GiB pair
    --in-place --recursive of edit/ (one site a file), against cp -r edit/ and one sync
    a scaling table: the tree's --count with one rule, and big.bin's --count, at
      --jobs=1, 2, 4, 8 and all
Each --baseline rebyte is measured beside the first where it can do the same; a rebyte
without --recursive is given the files instead, as a user would do without it
(find DIR -type f | sort | xargs rebyte ...), in the N = 1 rows (xargs -P would mix the
lines of its processes).  A row whose
option this rebyte lacks (it exits saying it does not know it) is skipped with a note.
Every output is checked: the per-file counts of every tool equal rebyte's (as sets: rg
prints in any order and only files with matches), --list and rg -o print as many lines
as there are matches, the edited tree has CAFE BABE at every site, --diff's rules turn
OLD into NEW.

    bench/tree_bench.py --rebyte build/rebyte --baseline /tmp/before/build/rebyte
    bench/tree_bench.py --quick        (one copy of the libraries, a 1 GiB big.bin, 2 rounds)
Needs python3, coreutils and findutils; rg (Debian: ripgrep) is used when installed.
"""

import argparse
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import images  # noqa: E402
import measure  # noqa: E402
from images import Bench, Row, Run, load, print_rows  # noqa: E402
from measure import Command  # noqa: E402

BENCH_DIR = Path(__file__).resolve().parent
TREE_DIR = BENCH_DIR / "data" / "tree"
MIB = 1 << 20
LIB_DIR = Path("/usr/lib/x86_64-linux-gnu")
ONE = b"GLIB"
SIXTEEN = [b"GLIB", b"\x7fELF", b"libc", b"free", b"mall", b"open", b"read", b"writ", b"clos", b"stat",
           b"mmap", b"pthr", b"_ZNS", b"__cx", b"dlop", b"getp"]
SITE, PATCHED = bytes.fromhex("deadbeef"), bytes.fromhex("cafebabe")
ABSENT = ("unrecognized option", "understand option", "not built", "not implemented", "not supported",
          "Is a directory", "cannot be combined")


def cpus() -> int:
    return len(os.sched_getaffinity(0))


# ----------------------------------------------------------------------------------------
# Data
# ----------------------------------------------------------------------------------------


def prepare_tree(copies: int, source: Path) -> tuple:
    """libs/1..copies; (root, files, bytes)."""
    root = TREE_DIR / "libs"
    stamp = TREE_DIR / "libs.json"
    if stamp.exists() and root.exists():
        m = json.loads(stamp.read_text())
        if m.get("copies") == copies and m.get("source") == str(source) and m.get("format") == 2:
            return root, m["files"], m["bytes"]
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    for k in range(1, copies + 1):
        # Hard links become files of their own: rg and find | xargs name each path, and rebyte
        # reads a file reached twice once, so their counts would differ by design.
        subprocess.run(["cp", "-a", "--no-preserve=links", str(source), str(root / str(k))], check=True)
    files = size = 0
    for d, _, names in os.walk(root):
        for n in names:
            p = Path(d) / n
            if p.is_file() and not p.is_symlink():
                files += 1
                size += p.stat().st_size
    stamp.write_text(json.dumps({"files": files, "bytes": size, "copies": copies, "source": str(source), "format": 2}))
    return root, files, size


def prepare_big(gib: float) -> tuple:
    path = TREE_DIR / "big.bin"
    size = int(gib * (1 << 30))
    rng = random.Random(27)
    sites = sorted(rng.sample(range(4, size - 4, 4), 8))
    if not (path.exists() and path.stat().st_size == size):
        TREE_DIR.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            for left in range(size, 0, -64 * MIB):
                chunk = rng.randbytes(min(left, 64 * MIB))
                f.write(chunk.replace(SITE, b"\0\0\0\0"))
        with open(path, "r+b") as f:
            for at in sites:
                os.pwrite(f.fileno(), bytes(3) + SITE, at - 3)
    return path, size, sites


def prepare_edit() -> tuple:
    """1,000 files with one site each: (root, [(path, offset)], bytes)."""
    root = TREE_DIR / "edit"
    rng = random.Random(1000)
    files = []
    for k in range(1000):
        p = root / f"d{k % 10}" / f"f{k:04d}.bin"
        n = rng.randrange(4096, 512 * 1024)
        files.append((p, n, rng.randrange(0, n - 4)))
    done = TREE_DIR / "edit.done"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        for p, n, at in files:
            p.parent.mkdir(parents=True, exist_ok=True)
            data = bytearray(rng.randbytes(n).replace(SITE, b"\0\0\0\0"))
            data[max(0, at - 3):at + 4] = bytes(min(3, at)) + SITE  # no DE just before: a classic
            p.write_bytes(bytes(data))                              # pass would step over the site
        done.write_text("")
    return root, [(p, at) for p, _, at in files], sum(n for _, n, _ in files)


# ----------------------------------------------------------------------------------------
# Checks
# ----------------------------------------------------------------------------------------


def counts_of(out: Path) -> dict:
    """path -> total count, from lines PATH:N [N...]; zero counts dropped."""
    counts = {}
    for line in out.read_bytes().splitlines():
        path, _, nums = line.rpartition(b":")
        total = sum(int(w) for w in nums.split()) if nums.strip() else 0
        if total:
            counts[path] = counts.get(path, 0) + total
    return counts


class Reference:
    """The first checked output's per-file counts; every other must equal them."""
    def __init__(self):
        self.value = {}

    def check(self, key: str):
        def check(out: Path):
            counts = counts_of(out)
            if key not in self.value:
                self.value[key] = counts
                return None if counts else "no matches at all"
            ref = self.value[key]
            if counts == ref:
                return None
            return (f"per-file counts differ: {sum(counts.values())} matches in {len(counts)} files, "
                    f"not {sum(ref.values())} in {len(ref)}")
        return check

    def lines(self, key: str):
        def check(out: Path):
            n = out.read_bytes().count(b"\n")
            want = sum(self.value.get(key, {}).values())
            return None if n == want else f"{n} lines, not the {want} matches --count found"
        return check


# ----------------------------------------------------------------------------------------


def probe(rebyte: Path, work: Path) -> dict:
    """--recursive and --jobs: None if this rebyte has it, else why not."""
    d = work / "probe"
    (d / "sub").mkdir(parents=True, exist_ok=True)
    (d / "sub" / "f").write_bytes(b"xGLIBx")
    (d / "g").write_bytes(b"xGLIBy")
    found = {}
    for option, argv in (("--recursive", ["--count", "--recursive", "--rule=\"GLIB\"", str(d)]),
                         ("--jobs", ["--count", "--jobs=2", "--rule=\"GLIB\"", str(d / "sub" / "f")]),
                         ("--diff --jobs", ["--diff", "--jobs=2", str(d / "sub" / "f"), str(d / "g"), "-o",
                                            str(d / "p")])):
        done = subprocess.run([str(rebyte), *argv], capture_output=True)
        err = done.stderr.decode(errors="replace")
        if done.returncode == 0 and (option == "--diff --jobs" or done.stdout.strip().endswith(b":1")):
            found[option] = None
        else:
            said = next((w for w in ABSENT if w in err), f"status {done.returncode}: {err.strip()[:100]}")
            found[option] = f"no {option} ({said})"
    shutil.rmtree(d)
    return found


def rg_pattern(patterns: list) -> list:
    argv = []
    for p in patterns:
        argv += ["-e", "(?-u)" + "".join(f"\\x{b:02x}" for b in p)]
    return argv


def rule_args(patterns: list, work: Path) -> list:
    if len(patterns) == 1:
        return [f"--rule={patterns[0].hex(' ')}"]
    f = work / f"rules-{len(patterns)}"
    f.write_text("".join(p.hex(" ") + "\n" for p in patterns))
    return [f"--rules={f}"]


def xargs_command(rebyte: Path, root: Path, argv: list) -> Command:
    """What a user without --recursive types: find | sort | xargs (123: a batch without a match)."""
    line = (f"find {shlex.quote(str(root))} -type f -print0 | sort -z | xargs -0 {shlex.quote(str(rebyte))} "
            f"{' '.join(shlex.quote(a) for a in argv)}; s=$?; test $s -le 1 -o $s -eq 123")
    return Command(["/bin/sh", "-c", line])


def main() -> int:
    p = argparse.ArgumentParser(description="rebyte over trees and cores, side by side with ripgrep.")
    images.add_build_arguments(p)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--slow", type=float, default=15)
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--copies", type=int, default=3, help="copies of the libraries in the tree (default 3)")
    p.add_argument("--source", default=str(LIB_DIR), help=f"the folder copied (default {LIB_DIR})")
    p.add_argument("--big-gib", type=float, default=4, help="size of the one large file (default 4)")
    p.add_argument("--parts", default="tree,big,diff,edit,scaling",
                   help="from tree, big, diff, edit, scaling (default all)")
    p.add_argument("--diff-sets", default="codelike",
                   help="the 1 GiB pairs of images.py the diff part runs --diff over, by --jobs "
                        "(1, 2, 4, 8 and all CPUs; default codelike)")
    p.add_argument("--quick", action="store_true", help="one copy, a 1 GiB file, 2 rounds")
    p.add_argument("--markdown", action="store_true")
    p.add_argument("--json", help="write every run's figures to this file")
    args = p.parse_args()
    if args.quick:
        args.copies, args.big_gib, args.rounds = 1, min(args.big_gib, 1), min(args.rounds, 2)
    binaries = images.binaries_named(args.rebyte, args.baseline, args.labels)
    parts = args.parts.split(",")
    measure.become_subreaper()
    TREE_DIR.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="run-", dir=TREE_DIR))
    bench = Bench(binaries, args.rounds, args.slow, args.timeout, work)
    all_cpus = cpus()
    jobs_list = sorted({1, 4, all_cpus})
    print(f"binaries: " + ", ".join(f"{b} = {path}" for b, path in binaries.items()))
    print(f"machine: {all_cpus} CPUs for this process ({os.cpu_count()} in all), {images.cpu_model()}; {load()}")
    has_rg = shutil.which("rg") is not None
    if not has_rg:
        print("rg left out: ripgrep is not installed (Debian: apt-get install ripgrep)")
    try:
        options = {b: probe(path, work) for b, path in binaries.items()}
        for b, o in options.items():
            print(f"{b}: " + ", ".join(f"{k} {'yes' if v is None else v}" for k, v in o.items()))
        names = list(binaries)
        ref = Reference()
        if "tree" in parts or "scaling" in parts:
            root, files, size = prepare_tree(args.copies, Path(args.source))
            print(f"tree: {root}, {files} files, {size / (1 << 30):.2f} GiB; {load()}", flush=True)

        def tree_runs(mode: list, patterns: list, jobs: int, key: str, rg_extra: list, check) -> dict:
            runs = {}
            for b, path in binaries.items():
                o = options[b]
                argv = [*mode, *rule_args(patterns, work)]
                if o["--recursive"] is None:
                    jobs_arg = [f"--jobs={jobs}"] if o["--jobs"] is None else []
                    if o["--jobs"] is not None and jobs != 1:
                        continue
                    runs[b] = Run(Command([str(path), *argv, "--recursive", *jobs_arg, str(root)]), check=check)
                elif jobs == 1:  # xargs -P would mix the lines of its processes
                    runs[f"{b} (find|xargs)"] = Run(xargs_command(path, root, argv), check=check)
            if has_rg:
                runs[f"rg -j N"] = Run(Command(["rg", "--no-config", "-uuu", "-a", *rg_extra, "-j", str(jobs),
                                                *rg_pattern(patterns), str(root)]), ok=(0,), check=check)
            return runs

        if "tree" in parts:
            for label, patterns in (("1 rule", [ONE]), ("16 rules", SIXTEEN)):
                rows = [Row(f"--count, {label}, N={j}", tree_runs(["--count"], patterns, j, label,
                                                                   ["-c", "--count-matches"], ref.check(label)),
                            size) for j in jobs_list]
                bench.measure(rows)
                print_rows(f"tree --count --recursive, {label} ({'GLIB' if len(patterns) == 1 else '16 4-byte'}),"
                           f" {files} files, {size / (1 << 30):.2f} GiB, warm ({load()})", rows,
                           in_order({b for r in rows for b in r.runs}, names),
                           args.markdown, ratios(rows, "rg -j N", names), compare=False)
            rows = [Row(f"--list, 1 rule, N={j}", tree_runs(["--list"], [ONE], j, "1 rule", ["-b", "-o"],
                                                            ref.lines("1 rule")), size) for j in jobs_list]
            bench.measure(rows)
            print_rows(f"tree --list --recursive, 1 rule, against rg -b -o ({load()})", rows,
                       in_order({b for r in rows for b in r.runs}, names),
                       args.markdown, ratios(rows, "rg -j N", names), compare=False)
        if "big" in parts or "scaling" in parts:
            big, big_size, sites = prepare_big(args.big_gib)
            want = f"{big}:{len(sites)}\n".encode()

            def big_check(out: Path):
                got = out.read_bytes()
                return None if got == want else f"wrote {got[:80]!r}, not {want!r}"

            def big_runs(jobs: int) -> dict:
                runs = {}
                for b, path in binaries.items():
                    if options[b]["--jobs"] is None:
                        runs[b] = Run(Command([str(path), "--count", f"--jobs={jobs}", "--rule=de ad be ef",
                                               str(big)]), check=big_check)
                    elif jobs == 1:
                        runs[b] = Run(Command([str(path), "--count", "--rule=de ad be ef", str(big)]),
                                      check=big_check)
                return runs
        if "big" in parts:
            rows = [Row(f"--count --jobs={j}", big_runs(j), big_size) for j in (1, 4)]
            bench.measure(rows)
            print_rows(f"one {big_size / (1 << 30):g} GiB file, --count, one rule, warm ({load()})", rows, names,
                       args.markdown, job_ratios(rows, names, 0.35))
        if "diff" in parts:
            for set_name in args.diff_sets.split(","):
                pair = images.prepare_pair(set_name, 1024 * MIB)

                def diff_runs(jobs: int, pair=pair) -> dict:
                    runs = {}
                    for k, (b, path) in enumerate(binaries.items()):
                        patch = work / f"diff.{pair.name}.{k}.{jobs}"
                        jobs_arg = [f"--jobs={jobs}"] if options[b]["--diff --jobs"] is None else []
                        if jobs_arg or jobs == 1:
                            runs[b] = Run(Command([str(path), "--diff", *jobs_arg, str(pair.old), str(pair.new),
                                                   "-o", str(patch)]), check=diff_check(path, patch, pair, work))
                    return runs
                rows = [Row(f"--diff --jobs={j}", diff_runs(j), pair.size) for j in sorted({1, 2, 4, 8, all_cpus})]
                bench.measure(rows)
                extra = job_ratios(rows, names, 0.5)
                for b in names:
                    base = rows[0].wall(b)
                    if base and options[b]["--diff --jobs"] is None:
                        extra.append(f"{b}: speed-up over --jobs=1: " + ", ".join(
                            f"{r.key.split()[-1]} {base / r.wall(b):.2f}" for r in rows if r.wall(b)))
                print_rows(f"--diff of the {pair.size / (1 << 30):g} GiB {pair.name} pair ({pair.sites} sites), "
                           f"warm, by --jobs ({load()})", rows, names, args.markdown,
                           extra + [f"{b}: {options[b]['--diff --jobs']}" for b in names
                                    if options[b]["--diff --jobs"]])
        if "edit" in parts:
            root_e, sites_e, size_e = prepare_edit()
            def put_back():
                for path, at in sites_e:
                    with open(path, "r+b") as f:
                        os.pwrite(f.fileno(), SITE, at)
                shutil.rmtree(work / "edit-copy", ignore_errors=True)
                os.sync()

            def edited(_):
                wrong = 0
                for path, at in sites_e:
                    with open(path, "rb") as f:
                        wrong += os.pread(f.fileno(), 4, at) != PATCHED
                leftovers = [n for n in os.listdir(root_e / "d0") if not n.endswith(".bin")]
                if wrong or leftovers:
                    return f"{wrong} files not edited, {len(leftovers)} other files left: {leftovers[:3]}"
                return None
            runs = {}
            for b, path in binaries.items():
                argv = ["--in-place", "-s", "deadbeef", "-r", "cafebabe"]
                if options[b]["--recursive"] is None:
                    runs[b] = Run(Command([str(path), *argv, "--recursive", str(root_e)]), prepare=put_back,
                                  check=edited)
                else:
                    runs[f"{b} (find|xargs)"] = Run(xargs_command(path, root_e, argv), prepare=put_back,
                                                    check=edited)
            runs["cp -r, sync"] = Run(Command(["/bin/sh", "-c", f"cp -r {root_e} {work / 'edit-copy'} && sync"]),
                                      prepare=put_back)
            rows = [Row("--in-place --recursive, 1,000 files", runs, size_e)]
            bench.measure(rows)
            put_back()
            tools = list(runs)
            extra = []
            for b in tools[:-1]:
                a, z = rows[0].wall(b), rows[0].wall("cp -r, sync")
                if a and z:
                    extra.append(f"time({b})/time(cp -r, sync) {a / z:.2f} (target <= 1.5: "
                                 f"{'met' if round(a / z, 2) <= 1.5 else 'MISSED'})")
            print_rows(f"--in-place of 1,000 files with one site each, {size_e / MIB:.0f} MiB ({load()})",
                       rows, tools, args.markdown, extra, compare=False)
        if "scaling" in parts:
            steps = sorted({1, 2, 4, 8, all_cpus})
            for b, path in binaries.items():
                if options[b]["--jobs"] is not None or options[b]["--recursive"] is not None:
                    print(f"\nscaling of {b} skipped: {options[b]['--jobs'] or options[b]['--recursive']}")
                    continue
                rows = []
                for j in steps:
                    rows.append(Row(f"--jobs={j}", {
                        "tree --count": Run(Command([str(path), "--count", "--recursive", f"--jobs={j}",
                                                     f"--rule={ONE.hex(' ')}", str(root)]), check=ref.check("1 rule")),
                        "big --count": Run(Command([str(path), "--count", f"--jobs={j}", "--rule=de ad be ef",
                                                    str(big)]), check=big_check)}, size))
                saved = bench.binaries
                bench.binaries = {}
                bench.measure(rows)
                bench.binaries = saved
                extra = []
                for what, n in (("tree --count", size), ("big --count", big_size)):
                    base = rows[0].wall(what)
                    extra.append(f"{what}: speed-up over --jobs=1: " + ", ".join(
                        f"{r.key} {base / r.wall(what):.2f}" for r in rows if r.wall(what) and base))
                print_rows(f"scaling of {b}: the tree's --count (1 rule) and the {big_size / (1 << 30):g} GiB "
                           f"file's, by --jobs ({load()})", rows, ["tree --count", "big --count"], args.markdown,
                           extra, compare=False)
    finally:
        images.leave_work(bench, work, args.json)
    return images.problems_status(bench)


def in_order(shown: set, names: list) -> list:
    """The columns of a row: the rebytes in the order given (each with its find|xargs form), rg last."""
    def rank(x: str) -> tuple:
        return next((k for k, n in enumerate(names) if x == n or x.startswith(n + " ")), len(names)), x
    return sorted(shown, key=rank)


def diff_check(rebyte: Path, patch: Path, pair, work: Path):
    def check(_):
        copy = work / "diff.copy"
        subprocess.run(["cp", "--sparse=always", str(pair.old), str(copy)], check=True)
        done = subprocess.run([str(rebyte), "--in-place", f"--rules={patch}", str(copy)], capture_output=True)
        ok = done.returncode == 0 and images.sha256_of(copy) == pair.new_sha
        copy.unlink(missing_ok=True)
        return None if ok else "its rules do not turn OLD into NEW"
    return check


def ratios(rows: list, peer: str, names: list) -> list:
    out = []
    for r in rows:
        z = r.wall(peer)
        for b in r.runs:
            if b == peer:
                continue
            a = r.wall(b)
            if a and z:
                target = " (target <= 1: " + ("met" if round(a / z, 2) <= 1 else "MISSED") + ")" \
                    if b in names else ""
                out.append(f"{r.key}: time({b})/time(rg) {a / z:.2f}{target}")
    return out


def job_ratios(rows: list, names: list, target: float) -> list:
    out = []
    four_row = next((r for r in rows if r.key.endswith("--jobs=4")), rows[-1])
    for b in names:
        one, four = rows[0].wall(b), four_row.wall(b)
        if one and four:
            out.append(f"{b}: time(--jobs=4)/time(--jobs=1) {four / one:.2f} (target <= {target:g}: "
                       f"{'met' if round(four / one, 2) <= target else 'MISSED'})")
        elif one:
            out.append(f"{b}: no --jobs, one core only")
    return out


if __name__ == "__main__":
    sys.exit(main())

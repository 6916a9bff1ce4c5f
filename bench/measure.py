"""Running a command and measuring it: one run with its peak memory, or many with hyperfine.

One measured run (run_measured)
    A process forked from this Python script inherits its memory high-water mark, so
    every command is started through /bin/sh: the shell starts it in the background and
    exits, the command is re-parented to this script (a child subreaper) and waited for
    with os.wait4.  Its ru_maxrss is then at least the shell's (about 0.6 MiB, printed as
    the floor) but otherwise its own; for a command that is itself a shell running a
    pipeline, it is the largest of the pipeline's processes.  The shell adds about half a
    millisecond to the wall time.  Where this is not possible the memory is None.

Many timed runs (hyperfine_times)
    hyperfine runs each command --warmup times untimed and --runs times timed, running
    the prepare command (if any) before every one of them, and exports JSON; from it come
    the median wall time, the mean user + system CPU time, and every exit status.
"""

import ctypes
import json
import os
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Command:
    argv: list
    stdin: str = os.devnull
    stdout: str = os.devnull

    def shell(self) -> str:
        """The command as one sh command line, with its redirections."""
        return f"{shlex.join(self.argv)} <{shlex.quote(str(self.stdin))} >{shlex.quote(str(self.stdout))}"


@dataclass
class Sample:
    wall: float
    cpu: float
    sys: float  # the part of cpu spent in the kernel
    rss_kib: int  # None when it cannot be measured
    status: int
    anon_kib: int = None  # peak RssAnon, sampled; None when not sampled
    timed_out: bool = False  # killed at its time limit: wall is the limit, the rest is partial


# Starts "$@" in the background with its standard streams redirected and prints its pid.
LAUNCH_SCRIPT = 'i=$1 o=$2 e=$3; shift 3; "$@" <"$i" >"$o" 2>"$e" & echo $!'
PR_SET_CHILD_SUBREAPER = 36

CAN_MEASURE_RSS = False
CHILD_ENV = dict(os.environ, LC_ALL="C")
CHILD_ENV.pop("PERL_UNICODE", None)


def become_subreaper() -> bool:
    """Let orphaned descendants be re-parented to this process (Linux only)."""
    global CAN_MEASURE_RSS
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        CAN_MEASURE_RSS = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        CAN_MEASURE_RSS = False
    return CAN_MEASURE_RSS


def run_measured(command: Command, stderr_path, sample_anon: bool = False, timeout: float = None) -> Sample:
    """Run the command once; wall time, CPU time and peak RSS of its process, and with
    sample_anon its peak anonymous memory (RssAnon of /proc/PID/status, read every
    millisecond while it runs: the program's own memory, without the file pages it maps).
    With a timeout (seconds), a run still going then is killed and marked timed_out."""
    for _ in range(3):
        try:
            return run_measured_once(command, stderr_path, sample_anon, timeout)
        except ChildProcessError:
            # A command that ends before its launching shell can be reaped by that
            # shell, and then its figures are gone: run it again.
            continue
    sys.exit(f"bench/run: could not measure {command.argv[0]}: it was reaped by its launching shell")


def rss_anon_kib(pid: int):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wait_sampling_anon(pid: int, sample_anon: bool = True, deadline: float = None) -> tuple:
    """os.wait4 of pid, sampling its RssAnon until it ends: (status, usage, peak KiB, timed out).
    Past the deadline (a time.perf_counter() value) it is killed."""
    if not sample_anon and hasattr(os, "pidfd_open"):
        with os.fdopen(os.pidfd_open(pid), "rb", buffering=0) as fd:  # readable when it ends: no polling
            if not select.select([fd], [], [], max(0.0, deadline - time.perf_counter()))[0]:
                os.kill(pid, 9)
                _, status, usage = os.wait4(pid, 0)
                return status, usage, None, True
        _, status, usage = os.wait4(pid, 0)
        return status, usage, None, False
    peak = None
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            return status, usage, peak, False
        if deadline is not None and time.perf_counter() > deadline:
            os.kill(pid, 9)
            _, status, usage = os.wait4(pid, 0)
            return status, usage, peak, True
        if sample_anon:
            anon = rss_anon_kib(pid)
            if anon is not None and (peak is None or anon > peak):
                peak = anon
        time.sleep(0.001 if sample_anon else 0.005)


def run_measured_once(command: Command, stderr_path, sample_anon: bool = False, timeout: float = None) -> Sample:
    if CAN_MEASURE_RSS:
        t0 = time.perf_counter()
        shell = subprocess.Popen(["/bin/sh", "-c", LAUNCH_SCRIPT, "sh", str(command.stdin),
                                  str(command.stdout), str(stderr_path), *command.argv],
                                 stdout=subprocess.PIPE, env=CHILD_ENV)
        pid = int(shell.stdout.read())
        shell.stdout.close()
        shell.wait()
        anon = None
        timed_out = False
        if sample_anon or timeout is not None:
            deadline = None if timeout is None else t0 + timeout
            status, usage, anon, timed_out = wait_sampling_anon(pid, sample_anon, deadline)
        else:
            _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
        rss = usage.ru_maxrss
    else:
        with (open(command.stdin, "rb") as fin, open(command.stdout, "wb") as fout,
              open(stderr_path, "wb") as ferr):
            t0 = time.perf_counter()
            proc = subprocess.Popen(command.argv, stdin=fin, stdout=fout, stderr=ferr, env=CHILD_ENV)
            timed_out = False
            if timeout is not None:
                status, usage, _, timed_out = wait_sampling_anon(proc.pid, False, t0 + timeout)
            else:
                _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            wall = time.perf_counter() - t0
        rss = None  # inherited from this script, meaningless
        anon = None
    return Sample(wall, usage.ru_utime + usage.ru_stime, usage.ru_stime, rss,
                  os.waitstatus_to_exitcode(status), anon, timed_out)


def run_untimed(argv: list) -> None:
    """A preparation step (restoring a file); it must succeed."""
    subprocess.run(argv, check=True, env=CHILD_ENV)


# ----------------------------------------------------------------------------------------
# hyperfine
# ----------------------------------------------------------------------------------------


@dataclass
class Timing:
    wall: float  # median over the timed runs
    cpu: float  # mean user + system over the timed runs
    statuses: list


def have_hyperfine() -> bool:
    return shutil.which("hyperfine") is not None


def hyperfine_times(commands: dict, prepare: list, warmup: int, runs: int, work_dir: Path) -> dict:
    """Time each command (name -> Command) with hyperfine; name -> Timing.

    The commands run through sh (hyperfine subtracts the cost of starting it); prepare,
    an argv or None, runs before every run.  hyperfine's own output goes to a log file
    that is shown only when it fails.
    """
    json_path = work_dir / "hyperfine.json"
    log_path = work_dir / "hyperfine.log"
    argv = ["hyperfine", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
            "--ignore-failure", "--export-json", str(json_path)]
    if prepare:
        argv += ["--prepare", shlex.join(prepare)]
    for name, command in commands.items():
        argv += ["--command-name", name, command.shell()]
    with open(log_path, "wb") as log:
        done = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, env=CHILD_ENV)
    if done.returncode != 0:
        sys.exit(f"bench/run: hyperfine failed (status {done.returncode}):\n"
                 + log_path.read_text(errors="replace")[-2000:])
    results = json.loads(json_path.read_text())["results"]
    json_path.unlink()
    log_path.unlink()
    timings = {}
    for name, result in zip(commands, results):
        timings[name] = Timing(statistics.median(result["times"]), result["user"] + result["system"],
                               list(result.get("exit_codes", [])))
    return timings

#!/usr/bin/env python3
"""Runs the README's examples as a reader would paste them, and checks what the text says.

Usage: check_readme.py README.md BUILD_DIR

Every ```sh block that follows a line <!-- check --> is run, all of them in one bash, in order,
in an empty folder, with BUILD_DIR first on the PATH (so the stand-in files one block makes
are there for the next). Each command must end with status 0 unless its comment says
otherwise; a comment on the command's line, or comment lines right after it, may say:

    # prints TEXT        standard output is TEXT (ends of lines and of the text not counted)
    # prints:            standard output is the comment lines that follow, each after "#   "
    # status N           the command ends with status N
    # says TEXT          standard error holds TEXT
    # status N, says TEXT

Any other comment is prose. A command ends at the end of its line, unless the line ends in a
backslash or opens a here-document.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = "<!-- check -->"
# What the examples run besides rebyte and the base system.
TOOLS = ["bash", "xxd", "od", "dd", "gzip"]


def comment_start(line):
    """Index of the '#' that starts the line's comment, outside quotes, or -1."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"':
                pass
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            return i
    return -1


def parse_expectations(comments):
    """The checks that the comments state, and whether they ask for the lines that follow."""
    checks = {}
    out_lines = None
    for text in comments:
        if out_lines is not None and text.startswith("  "):
            out_lines.append(text[2:])
            continue
        m = re.match(r"status (\d+)\b[,;:]?\s*(.*)$", text)
        if m:
            checks["status"] = int(m.group(1))
            text = m.group(2)
        m = re.match(r"(?:and )?says:? (.+)$", text)
        if m:
            checks.setdefault("says", []).append(m.group(1))
            continue
        if text == "prints:":
            out_lines = []
            checks["prints"] = out_lines
            continue
        m = re.match(r"prints (.*)$", text)
        if m:
            checks["prints"] = [m.group(1)]
    return checks


def blocks(readme):
    """(line number, lines) of each checked block."""
    lines = readme.split("\n")
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == MARK:
            j = i + 1
            while j < len(lines) and lines[j].strip() == "":
                j += 1
            if j >= len(lines) or lines[j].strip() != "```sh":
                sys.exit(f"README line {i + 1}: {MARK} is not followed by a ```sh block")
            k = j + 1
            while k < len(lines) and lines[k].strip() != "```":
                k += 1
            found.append((j + 2, lines[j + 1:k]))
            i = k
        i += 1
    return found


def commands(first, lines):
    """(line number, command text, checks) of each command of a block."""
    result = []
    i = 0
    while i < len(lines):
        line = lines[i]
        number = first + i
        if line.strip() == "" or line.lstrip().startswith("#"):
            i += 1
            continue
        text = [line]
        cut = comment_start(line)
        comments = [line[cut + 1:].strip()] if cut >= 0 else []
        heredoc = re.search(r"<<-?\s*'?\"?(\w+)'?\"?", line if cut < 0 else line[:cut])
        while text[-1].endswith("\\") and i + 1 < len(lines):
            i += 1
            text.append(lines[i])
        if heredoc:
            while i + 1 < len(lines):
                i += 1
                text.append(lines[i])
                if lines[i].strip() == heredoc.group(1):
                    break
        while i + 1 < len(lines) and lines[i + 1].lstrip().startswith("# "):
            i += 1
            comments.append(lines[i].lstrip()[2:].rstrip())
        result.append((number, "\n".join(text), parse_expectations(comments)))
        i += 1
    return result


def normal(text):
    return "\n".join(line.strip() for line in text.strip("\n").split("\n")).strip()


def main():
    readme_path, build_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    readme = open(readme_path, encoding="utf-8").read()
    for tool in TOOLS:
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (scripts/setup --tests installs it): "
                  "the README's examples were not run")
            return 0
    checked = blocks(readme)
    if not checked:
        sys.exit(f"{readme_path}: no block is marked {MARK}")
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PATH=build_dir + os.pathsep + os.environ.get("PATH", ""))
        env.pop("REBYTE_SCAN", None)
        # One bash for everything, as a reader's shell: each command's output goes to files, and
        # its status to a third, read back here after the command.
        shell = subprocess.Popen(["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=scratch,
                                 env=env, text=True)
        out_file = os.path.join(scratch, ".out")
        err_file = os.path.join(scratch, ".err")
        status_file = os.path.join(scratch, ".status")
        for first, lines in checked:
            for number, text, checks in commands(first, lines):
                count += 1
                script = (f"{{\n{text}\n}} >'{out_file}' 2>'{err_file}' </dev/null\n"
                          f"echo $? >'{status_file}'\necho __done__\n")
                shell.stdin.write(script)
                shell.stdin.flush()
                noise = []
                while True:
                    got = shell.stdout.readline()
                    if got == "" or got == "__done__\n":
                        break
                    noise.append(got)
                if got == "":
                    print(f"README line {number}: the shell ended at:\n{text}")
                    return 1
                out = open(out_file, encoding="utf-8", errors="replace").read()
                err = open(err_file, encoding="utf-8", errors="replace").read()
                status = int(open(status_file).read())
                wrong = []
                if status != checks.get("status", 0):
                    wrong.append(f"status {status}, the text says {checks.get('status', 0)}")
                if "prints" in checks and normal(out) != normal("\n".join(checks["prints"])):
                    wrong.append("standard output differs from what the text says:\n"
                                 + "\n".join(checks["prints"]))
                for said in checks.get("says", []):
                    if said not in err:
                        wrong.append(f"standard error lacks: {said}")
                if wrong:
                    failures += 1
                    print(f"README line {number}: {text}")
                    for w in wrong:
                        print(f"  {w}")
                    print(f"  standard output:\n{out}  standard error:\n{err}")
        shell.stdin.close()
        shell.wait()
    print(f"{count} commands of the README run, {failures} not as the text says")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

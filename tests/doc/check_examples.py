#!/usr/bin/env python3
"""Runs the shell sessions shown in the manual page against the built program.

In the page source, the text between the comments `.\\" file NAME` and `.\\" end file`
is an input file, and the text between `.\\" session` and `.\\" end session` is a shell
session: each line that begins with "$ " is a command, and the lines after it, up to the
next command, are what it prints (standard output and standard error together). Every
session runs in one scratch directory that holds the files, with the program on PATH as
`cxr`, so the listings, messages and exit statuses shown to the reader are the
program's own.

usage: check_examples.py MANUAL_PAGE CXR
"""
import os
import re
import subprocess
import sys
import tempfile

ESCAPES = {"e": "\\", "-": "-", "&": "", "(aq": "'", "(dq": '"', "(ga": "`",
           "(ti": "~", "(ha": "^", "fB": "", "fI": "", "fR": "", "fP": ""}
ESCAPE = re.compile(r"\\(\(..|f.|.)")


def unescape(line, where):
    def one(match):
        if match.group(1) not in ESCAPES:
            sys.exit(f"{where}: escape \\{match.group(1)} is not understood here")
        return ESCAPES[match.group(1)]
    return ESCAPE.sub(one, line)


def read_page(page):
    """Returns ({file name: text}, [session lines]) from the page source."""
    files, sessions = {}, []
    current, name = None, None
    for number, raw in enumerate(open(page, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        where = f"{page}:{number}"
        opening = re.fullmatch(r'\.\\" (file (\S+)|session)', line)
        closing = re.fullmatch(r'\.\\" end (file|session)', line)
        if opening:
            if current is not None:
                sys.exit(f"{where}: block opened inside another")
            current, name = [], opening.group(2)
        elif closing:
            if current is None or (name is None) != (closing.group(1) == "session"):
                sys.exit(f"{where}: unmatched {line}")
            if name is None:
                sessions.append(current)
            else:
                files[name] = "".join(text + "\n" for text in current)
            current, name = None, None
        elif current is not None and not line.startswith((".", "'")):
            current.append(unescape(line, where))
    if current is not None:
        sys.exit(f"{page}: block left open at the end")
    return files, sessions


def commands(session):
    """Splits a session into (command, expected output) pairs."""
    pairs = []
    for line in session:
        if line.startswith("$ "):
            pairs.append((line[2:], []))
        elif not pairs:
            sys.exit(f"session output before any command: {line!r}")
        else:
            pairs[-1][1].append(line)
    return [(command, "".join(text + "\n" for text in output)) for command, output in pairs]


def main():
    page, cxr = sys.argv[1], os.path.abspath(sys.argv[2])
    files, sessions = read_page(page)
    if not sessions:
        sys.exit(f"no sessions found in {page}")
    failures, ran = 0, 0
    with tempfile.TemporaryDirectory() as scratch:
        bin_dir = os.path.join(scratch, "bin")
        work = os.path.join(scratch, "work")
        os.mkdir(bin_dir)
        os.mkdir(work)
        os.symlink(cxr, os.path.join(bin_dir, "cxr"))
        for name, text in files.items():
            with open(os.path.join(work, name), "w", encoding="utf-8") as out:
                out.write(text)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   LC_ALL="C")
        for session in sessions:
            for command, expected in commands(session):
                ran += 1
                result = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, timeout=30)
                actual = result.stdout.decode("utf-8", "replace")
                if actual != expected:
                    failures += 1
                    print(f"FAIL: $ {command}\n--- the page shows\n{expected}"
                          f"--- the program printed\n{actual}---", file=sys.stderr)
    if failures:
        return 1
    print(f"{ran} commands of {len(sessions)} sessions print what the page shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())

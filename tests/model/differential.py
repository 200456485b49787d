#!/usr/bin/env python3
"""Differential test: runs cxr and its model on generated cases and compares
standard output, standard error and exit status byte for byte.

    differential.py --cxr build/cxr --cases 300 --seed 1 [--save-dir DIR] [--shrink]

Case K uses generator seed K.  On a mismatch it prints the seed, the
arguments and a short diff, saves the case (files, stdin, run.sh, both
results) under DIR/seed-K, and after the run exits with status 1.  With
--shrink each failing case is also reduced, line by line and then byte by
byte, to a smaller one that still differs, saved beside it as seed-K-min.
"""

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cxr_model   # noqa: E402
import gen_inputs  # noqa: E402

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cxr_model.py")
TIMEOUT = 30

# The table lives until exit by design, so a sanitizer build's leak report
# at exit is no finding; every other sanitizer report still shows up.
BINARY_ENV = dict(os.environ)
BINARY_ENV.setdefault("ASAN_OPTIONS", "detect_leaks=0")


def run_binary(cxr, case, folder):
    stdout = subprocess.PIPE
    full = None
    if case.dev_full:
        full = open("/dev/full", "wb")
        stdout = full
    try:
        run = subprocess.run([cxr] + case.argv(), cwd=folder, input=case.stdin,
                             stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT,
                             env=BINARY_ENV)
    except subprocess.TimeoutExpired:
        return (b"", b"<timed out>", "timeout")
    finally:
        if full:
            full.close()
    return (run.stdout or b"", run.stderr, run.returncode)


def run_model(case, folder):
    if case.dev_full:   # the write failure is the model's main() at work
        with open("/dev/full", "wb") as full:
            run = subprocess.run([sys.executable, MODEL] + case.argv(), cwd=folder,
                                 input=case.stdin, stdout=full, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
        return (b"", run.stderr, run.returncode)
    dir_fd = os.open(folder, os.O_RDONLY)
    try:
        stdin = case.stdin if case.args is None else None
        return cxr_model.cross_reference(case.argv(), stdin_data=stdin, dir_fd=dir_fd)
    except Exception:  # a fault of the model: a mismatch, so that the case is shown and saved
        return (b"", traceback.format_exc().encode(), "model raised")
    finally:
        os.close(dir_fd)


def outcome(cxr, case):
    with tempfile.TemporaryDirectory(prefix="cxr-diff-") as folder:
        case.write(folder)
        return run_model(case, folder), run_binary(cxr, case, folder)


def short_diff(name, expected, actual, limit=30):
    lines = list(difflib.diff_bytes(difflib.unified_diff,
                                    expected.splitlines(keepends=True),
                                    actual.splitlines(keepends=True),
                                    b"model " + name.encode(), b"cxr " + name.encode(), n=2))
    text = "".join(repr(line)[2:-1] + "\n" for line in lines[:limit])
    if len(lines) > limit:
        text += "  ... (%d more diff lines)\n" % (len(lines) - limit)
    return text


def describe(case, expected, actual):
    out = ["seed %d: args %s%s%s\n" % (
        case.seed, "(stdin)" if case.args is None else case.args,
        ", listing to /dev/full" if case.dev_full else "",
        "" if case.args is not None else ", stdin %d bytes" % len(case.stdin))]
    for i, name in enumerate(("stdout", "stderr")):
        if expected[i] != actual[i]:
            out.append(short_diff(name, expected[i], actual[i]))
    if expected[2] != actual[2]:
        out.append("exit status: model %s, cxr %s\n" % (expected[2], actual[2]))
    return "".join(out)


def save(case, expected, actual, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    case.save(folder)
    for who, result in (("model", expected), ("cxr", actual)):
        for i, name in enumerate(("stdout", "stderr")):
            with open(os.path.join(folder, "%s.%s" % (who, name)), "wb") as f:
                f.write(result[i])
        with open(os.path.join(folder, who + ".status"), "w") as f:
            f.write("%s\n" % (result[2],))


def differs(cxr, case):
    expected, actual = outcome(cxr, case)
    return expected != actual


def shrink(cxr, case):
    """Greedy reduction: drop arguments, then lines, then single bytes, as
    long as the two sides still differ."""
    def still(candidate):
        return differs(cxr, candidate)

    def copy(base):
        c = gen_inputs.Case(base.seed)
        c.files = dict(base.files)
        c.args = None if base.args is None else list(base.args)
        c.stdin = base.stdin
        c.dev_full = base.dev_full
        return c

    if case.args is not None:
        i = 0
        while i < len(case.args) and len(case.args) > 1:
            c = copy(case)
            del c.args[i]
            if still(c):
                case = c
            else:
                i += 1

    def reduce_text(get, put):
        nonlocal case
        for unit in ("line", "byte"):
            text = get(case)
            pieces = (text.split(b"\n") if unit == "line" else [bytes([b]) for b in text])
            joiner = b"\n" if unit == "line" else b""
            chunk = max(1, len(pieces) // 2)
            while chunk >= 1:
                i = 0
                while i < len(pieces):
                    trial = pieces[:i] + pieces[i + chunk:]
                    c = copy(case)
                    put(c, joiner.join(trial))
                    if still(c):
                        case, pieces = c, trial
                    else:
                        i += chunk
                chunk //= 2
                if len(pieces) > 2000 and unit == "byte":
                    break

    if case.args is None:
        reduce_text(lambda c: c.stdin, lambda c, t: setattr(c, "stdin", t))
    else:
        for path in list(case.files):
            if path in case.args:
                reduce_text(lambda c, p=path: c.files[p],
                            lambda c, t, p=path: c.files.__setitem__(p, t))
    return case


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cxr", required=True, help="the cxr binary to test")
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1, help="first seed")
    parser.add_argument("--save-dir", default="differential-failures")
    parser.add_argument("--max-failures", type=int, default=10,
                        help="stop after this many failing cases")
    parser.add_argument("--shrink", action="store_true", help="reduce each failing case")
    options = parser.parse_args()
    cxr = os.path.abspath(options.cxr)

    failures = 0
    for seed in range(options.seed, options.seed + options.cases):
        case = gen_inputs.generate(seed)
        expected, actual = outcome(cxr, case)
        if expected == actual:
            continue
        failures += 1
        sys.stdout.write("MISMATCH " + describe(case, expected, actual))
        folder = os.path.join(options.save_dir, "seed-%d" % seed)
        save(case, expected, actual, folder)
        sys.stdout.write("  saved in %s\n" % folder)
        if options.shrink:
            small = shrink(cxr, case)
            expected, actual = outcome(cxr, small)
            folder = os.path.join(options.save_dir, "seed-%d-min" % seed)
            save(small, expected, actual, folder)
            sys.stdout.write("  reduced: args %s\n" % (small.args,))
            for path, data in ([("<stdin>", small.stdin)] if small.args is None
                               else [(p, small.files[p]) for p in small.files if p in small.args]):
                sys.stdout.write("    %s: %r\n" % (path, data))
            sys.stdout.write("  " + describe(small, expected, actual).replace("\n", "\n  ").rstrip() + "\n")
            sys.stdout.write("  saved in %s\n" % folder)
        if failures >= options.max_failures:
            sys.stdout.write("stopping after %d failing cases\n" % failures)
            break
        sys.stdout.flush()
    ran = seed - options.seed + 1
    print("%d passed, %d failed" % (ran - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

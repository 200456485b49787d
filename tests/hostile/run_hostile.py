#!/usr/bin/env python3
"""Hostile inputs for the built cxr binary: garbage, huge, oddly named, unreadable and
unwritable inputs, and a starved heap. Each case makes its inputs at run time in a scratch
folder (nothing large is committed), runs the binary and checks the exit status, the messages
and the listing.

Usage: run_hostile.py CXR CASE    runs one case (exit 0 pass, 1 fail, 77 skipped)
       run_hostile.py --list      prints the case names, one a line

The environment variable CXR_SANITIZED=1 says that the binary was built with AddressSanitizer,
which reserves terabytes of address space and so cannot run under an address-space limit.
"""
import array
import fcntl
import hashlib
import os
import random
import re
import resource
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model"))
from cxr_model import name_compare  # noqa: E402

SKIP = 77

# Every message cxr may write. "#line %s" carries the word read: an identifier, a number or
# nothing.
MESSAGE = re.compile(rb"(can't open .*|can't read .*|unexpected EOF|#line [A-Za-z0-9_.]*"
                     rb"|can't write listing|out of memory)\n")


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def show(data, limit=300):
    text = repr(data[:limit])
    return text + ("..." if len(data) > limit else "")


# ---- running the binary

class Result:
    def __init__(self, status, stdout, stderr, seconds):
        self.status, self.stdout, self.stderr, self.seconds = status, stdout, stderr, seconds

    def __repr__(self):
        return (f"status {self.status}, {len(self.stdout)} bytes out, "
                f"stderr {show(self.stderr)}, {self.seconds:.1f} s")


def run(args, stdin=None, stdout=subprocess.PIPE, address_limit_kb=None, close=(), timeout=600,
        env=None):
    """Runs cxr with `args` in the scratch folder. `stdin` is a path (of a file or a directory)
    or None (/dev/null); `stdout` a pipe (captured) or a path; `address_limit_kb` is what
    `ulimit -v` sets; `close` lists descriptors closed in the child; `env` holds variables added
    to the environment. A run that outlasts `timeout` seconds is killed and fails the case."""
    def prepare():
        if address_limit_kb is not None:
            limit = address_limit_kb * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for fd in close:
            os.close(fd)

    # A descriptor, not a file object: Python opens no directory as a file.
    stdin_fd = os.open(stdin if isinstance(stdin, str) else os.devnull, os.O_RDONLY)
    stdout_file = stdout if stdout == subprocess.PIPE else open(stdout, "wb")
    start = time.monotonic()
    try:
        done = subprocess.run([CXR] + args, stdin=stdin_fd, stdout=stdout_file,
                              stderr=subprocess.PIPE, preexec_fn=prepare, timeout=timeout,
                              env=None if env is None else {**os.environ, **env})
    except subprocess.TimeoutExpired:
        raise Failure(f"cxr {' '.join(args)[:200]} still ran after {timeout} s")
    finally:
        os.close(stdin_fd)
        if stdout_file != subprocess.PIPE:
            stdout_file.close()
    out = done.stdout if stdout == subprocess.PIPE else b""
    return Result(done.returncode, out, done.stderr, time.monotonic() - start)


def messages_allowed(stderr):
    rest = MESSAGE.sub(b"", stderr)
    expect(rest == b"", f"unexpected text on the error stream: {show(stderr)}")


# ---- reading a listing back

NUMBER = re.compile(rb"   (-?(?:0|[1-9][0-9]*))")


def parse_listing(listing, labels):
    """Parses a listing into [(name, [(label, [line, ...]), ...]), ...], checking its layout:
    an empty line and the name open each block; a row is four spaces, the label padded to 14
    columns and numbers each after three spaces; only a row whose last number passed column 72
    goes on in a continuation row of 18 spaces."""
    blocks = []
    if not listing:
        return blocks
    expect(listing.endswith(b"\n"), "the listing does not end with a newline")
    lines = listing[:-1].split(b"\n")
    at = 0
    while at < len(lines):
        expect(lines[at] == b"", f"a block does not open with an empty line: {show(lines[at])}")
        expect(at + 1 < len(lines) and lines[at + 1] != b"", "a block without a name")
        name, rows, at = lines[at + 1], [], at + 2
        may_continue = False
        while at < len(lines) and lines[at] != b"":
            row = lines[at]
            if row.startswith(b" " * 18):
                expect(rows and may_continue, f"a continuation row out of place: {show(row)}")
                column = 18
                numbers = rows[-1][1]
            else:
                label = next((l for l in sorted(labels, key=len, reverse=True)
                              if row.startswith(b"    " + l)), None)
                expect(label is not None, f"a row under an unknown label: {show(row)}")
                column = 4 + len(label)
                if len(label) < 14:
                    expect(row[column:18] == b" " * (18 - column),
                           f"a label not padded to 14 columns: {show(row)}")
                    column = 18
                numbers = []
                rows.append((label, numbers))
            expect(column < len(row), f"a row without numbers: {show(row)}")
            while column < len(row):
                match = NUMBER.match(row, column)
                expect(match is not None, f"a malformed number: {show(row[column:])}")
                expect(column <= 72, f"a row goes on past column 72: {show(row)}")
                numbers.append(int(match.group(1)))
                column = match.end()
            may_continue = column > 72
            at += 1
        expect(rows, f"a name without rows: {show(name)}")
        blocks.append((name, rows))
    return blocks


def check_order(blocks):
    for (a, _), (b, _) in zip(blocks, blocks[1:]):
        expect(name_compare(a, b) < 0, f"names out of order: {show(a)} before {show(b)}")
    for name, rows in blocks:
        for (a, _), (b, _) in zip(rows, rows[1:]):
            expect(name_compare(a, b) < 0, f"labels out of order under {show(name)}")


def listing_of(result, labels):
    blocks = parse_listing(result.stdout, labels)
    check_order(blocks)
    return blocks


def simple_listing(result, labels):
    """The listing as {name: {label: [lines]}} after the layout and order checks."""
    return {name: dict(rows) for name, rows in listing_of(result, labels)}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_many_names(path):
    """400,000 distinct names, eight a line: a listing of many megabytes."""
    with open(path, "wb") as f:
        for i in range(0, 400_000, 8):
            f.write(b" ".join(b"name_%d" % (i + j) for j in range(8)) + b"\n")


def line_count(data):
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


# ---- the cases

def case_random_bytes():
    """Random bytes, once without and once with Ctrl-Z bytes (the first of which ends the
    input): no crash, only the scanner's messages, a well-formed listing, numbers within the
    lines read."""
    rng = random.Random(20240605)
    data = bytes(rng.getrandbits(8) for _ in range(1 << 20))
    for title, text in (("without Ctrl-Z", data.replace(b"\x1a", b"\n")), ("as generated", data)):
        write("random.c", text)
        result = run(["random.c"])
        expect(result.status in (0, 1), f"{title}: {result}")
        messages_allowed(result.stderr)
        expect(b"#line" not in result.stderr or b"line" in text, f"{title}: {result}")
        readable = text.split(b"\x1a")[0]
        lines = line_count(readable)
        blocks = listing_of(result, [b"random.c"])
        expect(blocks, f"{title}: nothing listed")
        if b"line" not in readable:
            for name, rows in blocks:
                for _, numbers in rows:
                    expect(all(1 <= n <= lines for n in numbers),
                           f"{title}: {show(name)} at {numbers[:5]}..., {lines} lines read")
                expect(name in readable, f"{title}: {show(name)} is not in the input")


def case_nul_bytes():
    """A megabyte of NUL bytes: no names, no messages."""
    write("nul.c", b"\0" * (1 << 20))
    result = run(["nul.c"])
    expect((result.status, result.stdout, result.stderr) == (0, b"", b""), str(result))


def case_long_line():
    """One line of 50 MB: its names, the one at its very end included, are on line 1 and the
    line after it is numbered 2."""
    piece = b"alpha beta /* c */ gamma_1 \"s\" 42 "
    chunk = piece * ((1 << 20) // len(piece))
    with open("long.c", "wb") as f:
        for _ in range(50):
            f.write(chunk)
        f.write(b"tail_name\nnext_line\n")
    result = run(["long.c"])
    expect(result.status == 0 and result.stderr == b"", str(result))
    expect(simple_listing(result, [b"long.c"]) ==
           {name: {b"long.c": [1]} for name in (b"alpha", b"beta", b"gamma_1", b"tail_name")} |
           {b"next_line": {b"long.c": [2]}}, f"listing {show(result.stdout)}")


def case_million_lines():
    """A million short lines: a name on every line is listed 1 to 999,999 in order, and the
    last line's name at 1,000,000."""
    write("many.c", b"x;\n" * 999_999 + b"last\n")
    result = run(["many.c"])
    expect(result.status == 0 and result.stderr == b"", str(result))
    listing = simple_listing(result, [b"many.c"])
    expect(listing.get(b"last") == {b"many.c": [1_000_000]}, f"last: {listing.get(b'last')}")
    expect(listing.get(b"x") == {b"many.c": list(range(1, 1_000_000))}, "x is not on 1..999999")


def case_long_name():
    """A name of 100,000 characters is listed whole, and a name that shares all but its last
    character is another name."""
    name = (b"abcdefghijklmnopqrstuvwxyz_0123456789" * 3000)[:100_000]
    other = name[:-1] + b"Z"
    write("name.c", name + b"\n\n" + name + b" " + other + b"\n")
    result = run(["name.c"])
    expect(result.status == 0 and result.stderr == b"", str(result))
    expect(simple_listing(result, [b"name.c"]) ==
           {name: {b"name.c": [1, 3]}, other: {b"name.c": [3]}}, "the long names")


def case_unclosed_at_end():
    """A comment left open at the end of the input: "unexpected EOF" once, what came before it
    kept, nothing after it, the next input read as usual. A literal left open: the same, with no
    message."""
    rows = [
        (b"x\n/* never\nclosed y\n", b"unexpected EOF\n"),
        (b"x\n#define M /* never closed\ny\n", b"unexpected EOF\n"),
        (b"x\n#line /* never closed\n", b"unexpected EOF\n#line \n"),
        (b"x\n\"never\nclosed y\n", b""),
        (b"x\n'c\ny", b""),
        (b"x\n\"ends in a backslash\\", b""),
    ]
    for text, messages in rows:
        write("open.c", text)
        write("next.c", b"z\n")
        result = run(["open.c", "next.c"])
        expect(result.status == 0 and result.stderr == messages, f"{show(text)}: {result}")
        listing = simple_listing(result, [b"open.c", b"next.c"])
        expected = {b"x": {b"open.c": [1]}, b"z": {b"next.c": [1]}}
        if b"#define M" in text:
            expected[b"M"] = {b"open.c": [2]}
        expect(listing == expected, f"{show(text)}: {show(result.stdout)}")


def feed_in_reads(process, pieces, timeout=30):
    """Writes each piece to the process's standard input, a pipe, only once the process has read
    everything before it, so that each piece reaches it in a read of its own, however loaded the
    machine."""
    deadline = time.monotonic() + timeout
    for piece in pieces:
        process.stdin.write(piece)
        process.stdin.flush()
        while unread_in_pipe(process.stdin) != 0:
            if time.monotonic() > deadline:
                raise Failure(f"cxr did not read {show(piece)} from its pipe")
            time.sleep(0.01)


def unread_in_pipe(pipe):
    """The bytes written to `pipe` that its reader has not read yet."""
    count = array.array("i", [0])
    fcntl.ioctl(pipe.fileno(), termios.FIONREAD, count)
    return count[0]


def case_cr_line_ends():
    """A lone CR is no line end; CR LF is one, also when the pair arrives in two reads."""
    rows = [
        (b"a\rb\rc\r", {b"a": [1], b"b": [1], b"c": [1]}),
        (b"a\r\nb\rc\n\r\nd\r", {b"a": [1], b"b": [2], b"c": [2], b"d": [4]}),
        (b"a\r\r\nb\n\r\r\rc\r\n", {b"a": [1], b"b": [2], b"c": [3]}),
        (b"#include x.h\r\ny\n", {b"x.h": [1], b"y": [2]}),
        (b"#include x.h\r\r\ny\n", {b"x.h\r": [1], b"y": [2]}),
    ]
    for text, expected in rows:
        write("cr.c", text)
        result = run(["cr.c"])
        expect(result.status == 0 and result.stderr == b"", f"{show(text)}: {result}")
        got = {name: rows[b"cr.c"] for name, rows in simple_listing(result, [b"cr.c"]).items()}
        expect(got == expected, f"{show(text)}: {got}")

    # A CR LF at and around the first read boundaries of a file (a mebibyte and two; the reader
    # starts with a buffer of that size and doubles it for a longer line). The line is an
    # include whose bare operand would keep a CR that was not joined to its LF.
    for boundary in (1 << 20, 1 << 21):
        for cr_at in range(boundary - 4, boundary + 2):
            operand = b"y" * (cr_at - len(b"#include "))
            write("edge.c", b"#include " + operand + b"\r\nnext\r\n")
            result = run(["edge.c"])
            got = simple_listing(result, [b"edge.c"])
            expect(result.status == 0 and result.stderr == b"" and
                   got == {operand: {b"edge.c": [1]}, b"next": {b"edge.c": [2]}},
                   f"CR LF at byte {cr_at}: {result}, names of {[len(n) for n in got]} bytes")

    # Through a pipe, each CR arrives at the end of one read and its LF at the start of the next.
    # The listing is written once the input has ended (communicate() ends it), so nothing waits
    # on the output meanwhile.
    process = subprocess.Popen([CXR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        feed_in_reads(process, [b"a\r", b"\nb\r", b"\nc\r", b"d\n"])
        out, err = process.communicate(timeout=60)
    except (Failure, subprocess.TimeoutExpired):
        process.kill()
        raise Failure("cxr did not read its input piece by piece and end")
    result = Result(process.returncode, out, err, 0)
    got = {name: rows[b"<stdin>"] for name, rows in simple_listing(result, [b"<stdin>"]).items()}
    expect(result.status == 0 and err == b"" and
           got == {b"a": [1], b"b": [2], b"c": [3], b"d": [3]}, f"CR LF over reads: {got}")


def case_ctrl_z():
    """A 0x1A byte ends the input: nothing after it is read, and a pipe that stays open after it
    is not waited on."""
    write("z.c", b"before\nmid\x1aafter\nlater\n")
    result = run(["z.c"])
    got = simple_listing(result, [b"z.c"])
    expect(result.status == 0 and result.stderr == b"" and
           got == {b"before": {b"z.c": [1]}, b"mid": {b"z.c": [2]}}, f"{result}: {got}")

    process = subprocess.Popen([CXR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(b"x\x1ay\n")
    process.stdin.flush()
    try:
        process.wait(timeout=20)  # the pipe stays open until cxr has ended
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure("cxr waited for the end of a pipe after a Ctrl-Z")
    finally:
        process.stdin.close()
    out, err = process.stdout.read(), process.stderr.read()
    expect(process.returncode == 0 and err == b"" and out == b"\nx\n    <stdin>          1\n",
           f"status {process.returncode}, {show(out)}, {show(err)}")


def case_odd_labels():
    """File names with spaces, with printf directives, beginning with "-": opened as named and
    listed verbatim, in messages too."""
    names = ["with space.c", "%s%n.c", "-v", "-", "--", "-\t tab"]
    for i, name in enumerate(names):
        write(name, b"n%d\n" % i)
    missing = "%s%n missing -x"
    result = run(names + [missing])
    expect(result.status == 0 and result.stderr == b"can't open %s%n missing -x\n", str(result))
    labels = [name.encode() for name in names]
    got = simple_listing(result, labels)
    expect(got == {b"n%d" % i: {label: [1]} for i, label in enumerate(labels)},
           f"{show(result.stdout)}")


def case_cant_open_or_read():
    """Inputs that cannot be opened (a directory, a dangling link, an empty name, a name too
    long for the system) or read (/proc/self/mem opens, but its first read fails): one message
    each, the run goes on, status 1 only when nothing was recorded."""
    os.mkdir("dir")
    os.symlink("nowhere", "link.c")
    write("good.c", b"g\n")
    too_long = "n" * 5000
    bad = [("dir", "can't open dir\n"), ("link.c", "can't open link.c\n"),
           ("", "can't open \n"), (too_long, f"can't open {too_long}\n"),
           ("/proc/self/mem", "can't read /proc/self/mem\n")]
    for arg, message in bad:
        alone = run([arg])
        expect((alone.status, alone.stdout, alone.stderr) == (1, b"", message.encode()),
               f"{arg[:40]!r} alone: {alone}")
        mixed = run([arg, "good.c"])
        expect((mixed.status, mixed.stdout, mixed.stderr) ==
               (0, b"\ng\n    good.c           1\n", message.encode()),
               f"{arg[:40]!r} then good.c: {mixed}")


def case_write_fails():
    """Standard output that refuses the listing (/dev/full, or closed): "can't write listing",
    status 2, for a listing within one buffer and for one of many megabytes. Standard input
    closed, or a directory: "can't read <stdin>", status 1."""
    write("small.c", b"x\n")
    write_many_names("big.c")
    for source in ("small.c", "big.c"):
        for title, kwargs in (("/dev/full", {"stdout": "/dev/full"}),
                              ("closed", {"stdout": "/dev/null", "close": (1,)})):
            result = run([source], **kwargs)
            expect((result.status, result.stderr) == (2, b"can't write listing\n"),
                   f"{source} to {title}: {result}")
    for title, kwargs in (("closed", {"close": (0,)}), ("a directory", {"stdin": "."})):
        result = run([], **kwargs)
        expect((result.status, result.stdout, result.stderr) == (1, b"", b"can't read <stdin>\n"),
               f"standard input {title}: {result}")


def case_writes_taking_nothing():
    """A write that takes nothing and reports no error, as a faulty device or a broken file
    system in user space can give: a preloaded library makes every write to standard output, or
    to standard error, do so. The listing fails at once ("can't write listing", status 2) to a
    pipe, to a file, and in the many megabytes that a file takes past the page cache; the
    messages are dropped, and the status and the listing stay what they would be."""
    shim = os.environ.get("CXR_ZERO_WRITES_SHIM")
    if not shim:
        print("CXR_ZERO_WRITES_SHIM names no library: skipped")
        return SKIP
    env = {"LD_PRELOAD": shim}
    if os.environ.get("CXR_SANITIZED") == "1":
        # The sanitizer's runtime would otherwise refuse to load after another library.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    write("small.c", b"x\n")
    write_many_names("big.c")
    for source in ("small.c", "big.c"):
        for title, stdout in (("a pipe", subprocess.PIPE), ("a file", "listing.txt")):
            result = run([source], stdout=stdout, timeout=60, env={**env, "CXR_ZERO_WRITES": "1"})
            expect((result.status, result.stdout, result.stderr) ==
                   (2, b"", b"can't write listing\n"),
                   f"{source} to {title} that takes nothing: {result}")
    for args in (["missing.c"], ["missing.c", "small.c"]):
        plain = run(args)
        result = run(args, timeout=60, env={**env, "CXR_ZERO_WRITES": "2"})
        expect(plain.stderr != b"" and (result.status, result.stdout, result.stderr) ==
               (plain.status, plain.stdout, b""),
               f"{args} with an error stream that takes nothing: {result}, against {plain}")


def case_out_of_memory():
    """An address-space limit (ulimit -v) that the table of a few million distinct names, or an
    endless line, cannot fit: status 2, exactly "out of memory", nothing on standard output, no
    crash. Limits up to and past the run's need either fail so or give the whole listing."""
    if os.environ.get("CXR_SANITIZED") == "1":
        print("skipped: a sanitized binary cannot run under an address-space limit")
        return SKIP
    with open("names.c", "wb") as f:
        for i in range(0, 2_000_000, 10):
            f.write(b" ".join(b"n%x" % (i + j) for j in range(10)) + b"\n")
    full = run(["names.c"], stdout="full.out")
    expect(full.status == 0 and full.stderr == b"", f"without a limit: {full}")
    with open("full.out", "rb") as f:
        full_digest = hashlib.sha256(f.read()).hexdigest()

    outcomes = []
    for limit_kb in (40_000, 80_000, 120_000, 160_000, 200_000, 250_000, 300_000, 400_000):
        result = run(["names.c"], stdout="limited.out", address_limit_kb=limit_kb)
        with open("limited.out", "rb") as f:
            out = f.read()
        if result.status == 2:
            expect(result.stderr == b"out of memory\n" and out == b"",
                   f"ulimit -v {limit_kb}: {result}, {len(out)} bytes out")
        else:
            expect(result.status == 0 and result.stderr == b"" and
                   hashlib.sha256(out).hexdigest() == full_digest,
                   f"ulimit -v {limit_kb}: {result}, a listing that differs")
        outcomes.append(f"{limit_kb} KB: {result.status}")
    print("limits:", ", ".join(outcomes))
    expect(outcomes[0].endswith(": 2"), "even the lowest limit did not run out of memory")
    expect(outcomes[-1].endswith(": 0"), "even the highest limit, several times the run's need, "
           "did not give the listing")

    # A line that never ends: the line buffer grows until the limit stops it.
    result = run(["/dev/zero"], address_limit_kb=200_000, timeout=120)
    expect((result.status, result.stdout, result.stderr) == (2, b"", b"out of memory\n"),
           f"/dev/zero: {result}")


def case_closed_pipe():
    """Standard output a pipe whose reader leaves after the first line (cxr big.c | head -1):
    cxr ends promptly, by SIGPIPE as by default, without a message; with SIGPIPE ignored, the
    failed write is reported: "can't write listing", status 2."""
    write_many_names("big.c")
    for title, sigpipe in (("SIGPIPE by default", signal.SIG_DFL),
                           ("SIGPIPE ignored", signal.SIG_IGN)):
        start = time.monotonic()
        process = subprocess.Popen([CXR, "big.c"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGPIPE, sigpipe))
        first = process.stdout.readline()
        process.stdout.close()
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failure(f"{title}: cxr went on after its reader had gone")
        seconds = time.monotonic() - start
        expect(first == b"\n", f"{title}: first line {show(first)}")
        expected = ((-signal.SIGPIPE, b"") if sigpipe == signal.SIG_DFL
                    else (2, b"can't write listing\n"))
        expect((process.returncode, err) == expected,
               f"{title}: status {process.returncode}, stderr {show(err)}")
        print(f"{title}: status {process.returncode} after {seconds:.1f} s")


def case_non_blocking_pipes():
    """Standard input, output and error pipes set not to wait (O_NONBLOCK), as another program
    sharing them may leave them: a read with nothing at hand, or a write to a full pipe, waits
    until it can be made, and neither the input, nor the listing, nor a message is cut short.
    The input comes in two pieces with a pause between them, and the listing and the messages,
    each more than a pipe holds, are read only after a pause."""
    first = b"first\n"
    rest = b"".join(b"#line bad_%d\nname_%d x\n" % (i, i) for i in range(20_000))
    write("whole.c", first + rest)
    expected = run([], stdin="whole.c")
    expect(expected.status == 0 and len(expected.stdout) > 1 << 19 and
           len(expected.stderr) > 1 << 18, f"the input read blocking: {expected}")

    in_read, in_write = os.pipe()
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    for fd in (in_read, out_write, err_write):
        os.set_blocking(fd, False)
    process = subprocess.Popen([CXR], stdin=in_read, stdout=out_write, stderr=err_write)
    for fd in (in_read, out_write, err_write):
        os.close(fd)
    got = {}

    def feed_input():
        with open(in_write, "wb", buffering=0) as pipe:
            try:
                pipe.write(first)
                time.sleep(0.3)
                pipe.write(rest)
            except BrokenPipeError:
                pass  # cxr stopped reading: the listing tells

    def drain(fd, key):
        time.sleep(0.5)
        with open(fd, "rb") as pipe:
            got[key] = pipe.read()

    threads = [threading.Thread(target=feed_input),
               threading.Thread(target=drain, args=(out_read, "out")),
               threading.Thread(target=drain, args=(err_read, "err"))]
    for thread in threads:
        thread.start()
    try:
        status = process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Failure("cxr did not end")
    finally:
        for thread in threads:
            thread.join()
    result = Result(status, got["out"], got["err"], 0)
    expect(result.status == 0, f"status: {result}")
    expect(result.stderr == expected.stderr,
           f"messages: {len(result.stderr)} bytes against {len(expected.stderr)}, "
           f"{show(result.stderr[-200:])}")
    expect(result.stdout == expected.stdout,
           f"listing: {len(result.stdout)} bytes against {len(expected.stdout)}")


CASES = {
    "random-bytes": case_random_bytes,
    "nul-bytes": case_nul_bytes,
    "long-line": case_long_line,
    "million-lines": case_million_lines,
    "long-name": case_long_name,
    "unclosed-at-end": case_unclosed_at_end,
    "cr-line-ends": case_cr_line_ends,
    "ctrl-z": case_ctrl_z,
    "odd-labels": case_odd_labels,
    "cant-open-or-read": case_cant_open_or_read,
    "write-fails": case_write_fails,
    "writes-taking-nothing": case_writes_taking_nothing,
    "out-of-memory": case_out_of_memory,
    "closed-pipe": case_closed_pipe,
    "non-blocking-pipes": case_non_blocking_pipes,
}


def main():
    global CXR
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    CXR = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="cxr-hostile-") as scratch:
        os.chdir(scratch)
        try:
            outcome = CASES[sys.argv[2]]()
        except Failure as failure:
            print(f"FAILED: {failure}")
            return 1
    return SKIP if outcome == SKIP else 0


if __name__ == "__main__":
    sys.exit(main())

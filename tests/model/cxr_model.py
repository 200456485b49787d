#!/usr/bin/env python3
"""An executable model of cxr, written straight from the description of its
behaviour, kept simple so that it can be read against that description line
by line.  The differential test runs it beside the real binary.

    python3 cxr_model.py [FILES...]

reads the named files (standard input, labelled "<stdin>", when none is
named), writes the listing to standard output and the messages to standard
error, and exits with the status cxr would give.

The model favours being obviously right over being fast: every input is read
whole, translated as DOS text mode would deliver it, and cut into physical
lines; the tables are dicts, sorted by name_compare at listing time.
"""

import functools
import os
import signal
import stat
import sys

KEYWORDS = frozenset(
    b"auto break case char const continue default do double else enum extern "
    b"float for goto if int long register return short signed sizeof static "
    b"struct switch typedef union unsigned void volatile while".split())

LINE_MAX = 2147483647          # line_number saturates here, never wraps

NEWLINE = 0x0A                 # also the end-of-line token kind
KIND_IDENTIFIER = ord("a")
KIND_NUMBER = ord("0")
HASH = ord("#")
SPACE, TAB = 0x20, 0x09
SLASH, STAR, BACKSLASH = ord("/"), ord("*"), ord("\\")
QUOTES = (ord('"'), ord("'"))


def is_letter(c):
    return 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A


def is_digit(c):
    return 0x30 <= c <= 0x39


def fold(c):
    """A-Z to a-z; every other byte stays."""
    return c + 0x20 if 0x41 <= c <= 0x5A else c


NUMBER_TAIL = frozenset(b"0123456789abcdefxl.")   # compared after folding


# --------------------------------------------------------------------------
# Input layer: DOS text mode on top of the bytes of a file.

def dos_text(data):
    """What a DOS text-mode read delivers: Ctrl-Z ends the input, CR LF is
    one newline, a lone CR and every other byte arrive as stored."""
    end = data.find(b"\x1a")
    if end >= 0:
        data = data[:end]
    return data.replace(b"\r\n", b"\n")


def physical_lines(text):
    """Each line up to and including its newline; the last one may lack it."""
    parts = text.split(b"\n")
    lines = [part + b"\n" for part in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


# --------------------------------------------------------------------------
# Name order.

def _signed(c):
    return c - 256 if c >= 128 else c


def name_compare(a, b):
    """Case-folded comparison with an exact-byte tie-break; bytes count as
    signed 8-bit values and each name ends in a NUL (0)."""
    i = 0
    while True:
        ca = fold(a[i]) if i < len(a) else 0
        cb = fold(b[i]) if i < len(b) else 0
        if ca != cb:
            return _signed(ca) - _signed(cb)
        if ca == 0:
            break
        i += 1
    i = 0
    while True:
        ca = a[i] if i < len(a) else 0
        cb = b[i] if i < len(b) else 0
        if ca != cb:
            return _signed(ca) - _signed(cb)
        if ca == 0:
            return 0
        i += 1


name_key = functools.cmp_to_key(name_compare)


# --------------------------------------------------------------------------
# Cross-reference table and listing.

class Table:
    def __init__(self):
        self.names = {}        # name -> {label -> [line numbers]}

    def add_reference(self, name, label, line):
        lines = self.names.setdefault(name, {}).setdefault(label, [])
        # Only a repeat of the number added last is dropped.
        if not lines or lines[-1] != line:
            lines.append(line)

    def empty(self):
        return not self.names

    def listing(self):
        out = []
        for name in sorted(self.names, key=name_key):
            out.append(b"\n" + name + b"\n")
            files = self.names[name]
            for label in sorted(files, key=name_key):
                out.append(file_row(label, files[label]))
        return b"".join(out)


def file_row(label, lines):
    """One row (with its continuation rows) as the listing writes it."""
    out = [b"    "]
    count = 4
    field = label.ljust(14)                 # "%-14s": pads, never cuts
    out.append(field)
    count += len(field)
    for line in lines:
        if count == 0:
            out.append(b" " * 18)
            count = 18
        out.append(b"   ")
        count += 3
        digits = str(line).encode()
        out.append(digits)
        count += len(digits)
        if count > 72:
            out.append(b"\n")
            count = 0
    if count > 6:
        out.append(b"\n")
    return b"".join(out)


# --------------------------------------------------------------------------
# Scanner: one input at a time.

class Scanner:
    def __init__(self, lines, errors):
        self.lines = lines      # physical lines of the input, in order
        self.next_index = 0     # the next line that next_line reads
        self.text = b""         # the current line; None: no text (input ended)
        self.pos = 0            # the cursor
        self.word = b""
        self.line_number = 0
        self.errors = errors    # list that collects messages

    def byte(self, pos):
        """The byte at pos, with the end of the text read as a NUL."""
        return self.text[pos] if pos < len(self.text) else 0

    def next_line(self):
        if self.line_number < LINE_MAX:
            self.line_number += 1
        if self.next_index >= len(self.lines):
            self.text = None
            return False
        self.text = self.lines[self.next_index]
        self.next_index += 1
        self.pos = 0
        return True

    def skip_blank(self):
        if self.text is None or self.pos >= len(self.text):
            return False
        c = self.text[self.pos]
        if c in (SPACE, TAB):
            return True
        if c == SLASH and self.byte(self.pos + 1) == STAR:
            self.pos += 2
            while True:
                c = self.byte(self.pos)
                if c == STAR and self.byte(self.pos + 1) == SLASH:
                    self.pos += 1           # on the closing slash
                    return True
                if c == 0:                  # end of text or a NUL inside it
                    if not self.next_line():
                        self.errors.append(b"unexpected EOF\n")
                        return False
                    continue
                self.pos += 1
        return False

    def get_token(self):
        while self.skip_blank():
            self.pos += 1
        self.word = b""
        text = self.text
        if text is None:
            return NEWLINE
        if self.pos >= len(text):
            return NEWLINE
        c = text[self.pos]
        start = self.pos
        if is_letter(c) or c == ord("_"):
            while self.pos < len(text) and (is_letter(text[self.pos]) or is_digit(text[self.pos])
                                            or text[self.pos] == ord("_")):
                self.pos += 1
            self.word = text[start:self.pos]
            return KIND_IDENTIFIER
        if c in QUOTES:
            return self.literal(c)
        if is_digit(c):
            while self.pos < len(text) and fold(text[self.pos]) in NUMBER_TAIL:
                self.pos += 1
            self.word = text[start:self.pos]
            return KIND_NUMBER
        self.pos += 1
        return c

    def skip_escape(self):
        # Only the end of the text stops an escape: a NUL inside the text is
        # a character like any other, so a backslash takes it out of play.
        if self.text[self.pos] == BACKSLASH and self.pos + 1 < len(self.text):
            self.pos += 1

    def literal(self, quote):
        while True:
            self.skip_escape()                      # (a)
            self.pos += 1                           # (b)
            if self.byte(self.pos) == 0:            # (c)
                if not self.next_line():
                    return quote
            if self.text[self.pos] == quote:        # (d)
                self.pos += 1
                return quote


# --------------------------------------------------------------------------
# File loop and directives.

INCLUDE_STOPS = {
    ord('"'): frozenset(b'"\n'),
    ord("<"): frozenset(b">\n"),
}
BARE_STOPS = frozenset(b"\t\n")


def include_operand(sc):
    """The operand, possibly empty, or None when only blanks stand before the newline or the end
    of the text."""
    text = sc.text
    while sc.pos < len(text) and text[sc.pos] in (SPACE, TAB):
        sc.pos += 1
    if sc.pos == len(text) or text[sc.pos] == NEWLINE:
        return None
    c = sc.byte(sc.pos)
    if c in INCLUDE_STOPS:
        stops = INCLUDE_STOPS[c]
        sc.pos += 1
    else:
        stops = BARE_STOPS
    start = sc.pos
    while sc.byte(sc.pos) != 0 and sc.byte(sc.pos) not in stops:
        sc.pos += 1
    return text[start:sc.pos]


def handle_directive(sc, table, label):
    if sc.get_token() != KIND_IDENTIFIER:
        return
    name = sc.word
    if name == b"include":
        operand = include_operand(sc)
        if operand is not None:                 # "" and <> record an empty name
            table.add_reference(operand, label, sc.line_number)
    elif name == b"define":
        if sc.get_token() == KIND_IDENTIFIER:
            table.add_reference(sc.word, label, sc.line_number)
        while sc.get_token() != NEWLINE:        # the replacement text
            pass
    elif name in (b"ifdef", b"ifndef"):
        if sc.get_token() == KIND_IDENTIFIER:
            table.add_reference(sc.word, label, sc.line_number)
    elif name == b"line":
        if sc.get_token() == KIND_NUMBER:
            n = 0
            while n < len(sc.word) and is_digit(sc.word[n]):
                n += 1
            # Leading zeros are dropped and the digits counted before the conversion: Python
            # refuses to convert a string of thousands of digits, which a #line may carry.
            digits = sc.word[:n].lstrip(b"0")
            if len(digits) > len(str(LINE_MAX)):
                value = LINE_MAX + 1  # too large, however many digits
            else:
                value = int(digits or b"0")
            if value <= LINE_MAX:
                sc.line_number = value - 1
                return
        sc.errors.append(b"#line " + sc.word + b"\n")


def scan_file(data, label, table, errors):
    sc = Scanner(physical_lines(dos_text(data)), errors)
    sc.line_number = 0
    while sc.next_line():
        kind = sc.get_token()
        # The first token decides, even when a comment that opened on this
        # line and closed on a later one stands before the "#".
        if kind == HASH:
            handle_directive(sc, table, label)
            continue
        while kind != NEWLINE:
            if kind == KIND_IDENTIFIER and sc.word not in KEYWORDS:
                table.add_reference(sc.word, label, sc.line_number)
            kind = sc.get_token()


# --------------------------------------------------------------------------
# Driver.

def read_all(fd):
    """Reads fd to its end; returns (data, ok).  On a failed read the data
    read before it is kept."""
    chunks = []
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(chunks), True
            chunks.append(chunk)
    except OSError:
        return b"".join(chunks), False


def open_input(path, dir_fd):
    """An fd open for reading, or None when the input cannot be opened
    (missing, no access, or a directory)."""
    try:
        fd = os.open(path, os.O_RDONLY, dir_fd=dir_fd)
    except (OSError, ValueError):
        return None
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            os.close(fd)
            return None
    except OSError:
        os.close(fd)
        return None
    return fd


def cross_reference(args, stdin_data=None, stdin_fd=0, dir_fd=None):
    """Runs the whole program up to the listing.  Returns (listing bytes,
    stderr bytes, exit status when the listing is written successfully).
    args are bytes; relative paths are taken from dir_fd when given."""
    table = Table()
    errors = []
    failed = False
    if not args:
        if stdin_data is None:
            stdin_data, ok = read_all(stdin_fd)
        else:
            ok = True
        label = b"<stdin>"
        scan_file(stdin_data, label, table, errors)
        if not ok:
            errors.append(b"can't read " + label + b"\n")
            failed = True
    for arg in args:
        fd = open_input(arg, dir_fd)
        if fd is None:
            errors.append(b"can't open " + arg + b"\n")
            failed = True
            continue
        data, ok = read_all(fd)
        os.close(fd)
        scan_file(data, arg, table, errors)
        if not ok:   # after any message the scan of the part read gave
            errors.append(b"can't read " + arg + b"\n")
            failed = True
    if not table.empty():
        status = 0
    else:
        status = 1 if failed else 0
    return table.listing(), b"".join(errors), status


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    args = [os.fsencode(a) for a in sys.argv[1:]]
    listing, errors, status = cross_reference(args)
    write_all(2, errors)
    try:
        write_all(1, listing)
    except OSError:
        os.write(2, b"can't write listing\n")
        return 2
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Pinned expectations for the model: the worked examples and edge cases
that cxr's behaviour is defined by, checked against the model so that the
differential test compares the binary with something known to be right."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cxr_model  # noqa: E402

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cxr_model.py")


def block(name, *rows):
    """Expected listing block for rows that fit on one line each."""
    out = b"\n" + name + b"\n"
    for label, numbers in rows:
        row = b"    " + label.ljust(14) + b"".join(b"   %d" % n for n in numbers)
        assert len(row) <= 72 or len(numbers) == 1
        out += row + b"\n"
    return out


def run_files(files, args=None, stdin=None):
    """Writes files into a temporary folder and runs the model there.
    Returns (listing, messages, status)."""
    with tempfile.TemporaryDirectory() as tmp:
        for path, data in files.items():
            full = os.path.join(tmp, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        fd = os.open(tmp, os.O_RDONLY)
        try:
            if args is None:
                args = list(files)
            return cxr_model.cross_reference([os.fsencode(a) for a in args],
                                             stdin_data=stdin, dir_fd=fd)
        finally:
            os.close(fd)


def run_stdin(text):
    return cxr_model.cross_reference([], stdin_data=text)


S = b"<stdin>"


class WorkedExamples(unittest.TestCase):
    def test_two_lines_of_main(self):
        row = cxr_model.file_row(b"a.c", [2, 10])
        self.assertEqual(row, b"    a.c              2   10\n")
        self.assertEqual(len(row) - 1, 27)
        listing, _, status = run_files({"a.c": b"\nint main(void);\n" + b"\n" * 7 + b"main();\n"})
        self.assertEqual(listing, b"\nmain\n" + row)
        self.assertEqual(status, 0)

    def test_thirty_lines_of_x_wrap_into_three_rows(self):
        listing, _, _ = run_files({"prog.c": b"x\n" * 30})
        rows = listing.split(b"\n")
        self.assertEqual(rows[:2], [b"", b"x"])
        self.assertEqual(rows[2], b"    prog.c           1   2   3   4   5   6   7   8   9   10   11   12   13")
        self.assertEqual(len(rows[2]), 74)
        self.assertEqual(rows[3], b" " * 18 + b"   14   15   16   17   18   19   20   21   22   23   24")
        self.assertEqual(len(rows[3]), 73)
        self.assertEqual(rows[4], b" " * 18 + b"   25   26   27   28   29   30")
        self.assertEqual(rows[5:], [b""])

    def test_eleven_two_digit_numbers_per_row_and_no_empty_row_after_a_wrap(self):
        listing, _, _ = run_files({"m.c": b"\n" * 9 + b"q\n" * 22})
        self.assertEqual(listing, b"\nq\n    m.c           "
                         + b"".join(b"   %d" % n for n in range(10, 21)) + b"\n"
                         + b" " * 18 + b"".join(b"   %d" % n for n in range(21, 32)) + b"\n")

    def test_twenty_character_label(self):
        label = "abcdefghijklmnopq.c"
        label += "x" * (20 - len(label))
        listing, _, _ = run_files({label: b"v\n"})
        self.assertEqual(listing, b"\nv\n    " + label.encode() + b"   1\n")

    def test_stdin(self):
        self.assertEqual(run_stdin(b"int main(void) { return x; }\n"),
                         (block(b"main", (S, [1])) + block(b"x", (S, [1])), b"", 0))

    def test_directives(self):
        text = b"#include <stdio.h>\n#define MAX(a,b) ((a)>(b))\n#line 100\nint y;\n"
        self.assertEqual(run_stdin(text),
                         (block(b"MAX", (S, [2])) + block(b"stdio.h", (S, [1]))
                          + block(b"y", (S, [100])), b"", 0))


class NameOrder(unittest.TestCase):
    def test_order(self):
        cases = [
            (b"ABC", b"AbC"), (b"AbC", b"abc"), (b"a_b", b"ab"), (b"_x", b"Zeta"),
            (b"Count", b"count"), (b"a9", b"a_"), (b"a\x80", b"a"), (b"a\xff", b"a\x01"),
            (b"\xc3\xa9.c", b"A.C"), (b"A.C", b"a.c"), (b"ab", b"abc"),
        ]
        for before, after in cases:
            with self.subTest(before=before, after=after):
                self.assertLess(cxr_model.name_compare(before, after), 0)
                self.assertGreater(cxr_model.name_compare(after, before), 0)
        self.assertEqual(cxr_model.name_compare(b"abc", b"abc"), 0)

    def test_labels_order_within_a_name(self):
        listing, _, _ = run_files({"a.c": b"n\n", "A.C": b"\nn\n"}, args=["a.c", "A.C"])
        self.assertEqual(listing, block(b"n", (b"A.C", [2]), (b"a.c", [1])))


def check_stdin_cases(test, cases):
    """Runs each case, (text on standard input, [(name, [line numbers])], messages), and checks
    the listing, the messages and the exit status 0."""
    for text, names, messages in cases:
        with test.subTest(text=text):
            expected = b"".join(block(name, (S, lines)) for name, lines in names)
            test.assertEqual(run_stdin(text), (expected, messages, 0))


class Scanning(unittest.TestCase):
    """(text on standard input, [(name, [line numbers])], messages)"""
    CASES = [
        (b"a/**/b\n", [(b"a", [1]), (b"b", [1])], b""),
        (b"a/* x */b\n", [(b"a", [1]), (b"b", [1])], b""),
        (b"/* c **/ after\n", [(b"after", [1])], b""),
        (b"/***/ z\n", [(b"z", [1])], b""),
        (b"/*/ in */ out\n", [(b"out", [1])], b""),
        (b"/* /* nest */ out */\n", [(b"out", [1])], b""),
        (b"\n\n\n/* open\n\n\nclose */ w\n", [(b"w", [7])], b""),
        (b"a // b\n", [(b"a", [1]), (b"b", [1])], b""),
        (b'"in \\" side" out\n', [(b"out", [1])], b""),
        (b"'\\'' out\n", [(b"out", [1])], b""),
        (b'"open\nhidden\n" seen\n', [(b"seen", [3])], b""),
        (b'x "open\n" seen\n', [(b"seen", [2]), (b"x", [1])], b""),
        (b'"a\\\nhidden" seen\n', [(b"seen", [2])], b""),
        (b"last line", [(b"last", [1]), (b"line", [1])], b""),
        (b"p\x00q\n", [(b"p", [1]), (b"q", [1])], b""),
        (b"__x9 9__x\n", [(b"__x", [1]), (b"__x9", [1])], b""),
        (b"0x1F 0X1F 12L 3.5f 1e 1abc\n", [], b""),
        (b"10u 1e+5 1xyz\n", [(b"u", [1]), (b"yz", [1])], b""),
        (b"kept /* open\nlost\n", [(b"kept", [1])], b"unexpected EOF\n"),
        (b"kept \"open\nlost\n", [(b"kept", [1])], b""),
        (b"int INT Int While while\n", [(b"INT", [1]), (b"Int", [1]), (b"While", [1])], b""),
        (b"x # y\n", [(b"x", [1]), (b"y", [1])], b""),
        (b"a\x1a b\nc\n", [(b"a", [1])], b""),
        (b"a\r\nb\rc\r\r\nd\n", [(b"a", [1]), (b"b", [2]), (b"c", [2]), (b"d", [3])], b""),
        (b"v v\nv\nw\nv\n", [(b"v", [1, 2, 4]), (b"w", [3])], b""),
        # A line of any length is one line: nothing is split at 254 characters.
        (b"=" * 250 + b" longidentifier\nafter\n", [(b"after", [2]), (b"longidentifier", [1])], b""),
        (b"=" * 254 + b"\nafter\n", [(b"after", [2])], b""),
        (b"=" * 253 + b"#define X\n", [(b"define", [1]), (b"X", [1])], b""),
        # A NUL inside a comment or literal sends the scanner to the next line.
        (b"/* c \x00 */ lost\n*/ found\n", [(b"found", [2])], b""),
        (b'"s \x00" lost\n" found\n', [(b"found", [2])], b""),
        (b"a\xe9b\n", [(b"a", [1]), (b"b", [1])], b""),
    ]

    def test_cases(self):
        check_stdin_cases(self, self.CASES)


class Directives(unittest.TestCase):
    """(text on standard input, [(name, [line numbers])], messages)"""
    CASES = [
        (b'#  include "stdio.h"\n', [(b"stdio.h", [1])], b""),
        (b"#include<stdio.h>\n", [(b"stdio.h", [1])], b""),
        (b'#include"stdio.h"\n', [(b"stdio.h", [1])], b""),
        (b"#include HEADER /* c */\n", [(b"HEADER /* c */", [1])], b""),
        (b"#include\tbare.h\tafter\n", [(b"bare.h", [1])], b""),
        (b'#include "open\n', [(b"open", [1])], b""),
        (b"#include\n#include  \n#include", [], b""),
        (b"#include \"\"\n#include <>\n#include \"\n#include \x00x\n", [(b"", [1, 2, 3, 4])], b""),
        (b"#define MAX (a)+(b)\n", [(b"MAX", [1])], b""),
        (b"#define X /* c\nw2 */ w2b\nw3\n", [(b"w3", [3]), (b"X", [1])], b""),
        (b"#define Y \"lit\nw2\" w2b\nw3\n", [(b"w3", [3]), (b"Y", [1])], b""),
        (b"#define\nnext\n", [(b"next", [2])], b""),
        (b"#define 1 x\nnext\n", [(b"next", [2])], b""),
        (b"#define int long\n", [(b"int", [1])], b""),
        (b"#ifdef X /* c\nw1 */ w2\nw3\n",
         [(b"w1", [2]), (b"w2", [2]), (b"w3", [3]), (b"X", [1])], b""),
        (b"#ifdef /* c\n*/ X rest\n", [(b"X", [2])], b""),
        (b"#ifdef DEBUG\n#ifndef NDEBUG\n#ifdef 3\n",
         [(b"DEBUG", [1]), (b"NDEBUG", [2])], b""),
        (b"#if A\n#else B\n#endif C\n#undef D\n#pragma E\n#error F\n", [], b""),
        (b"#line 100\na\nb\n", [(b"a", [100]), (b"b", [101])], b""),
        (b"#line 0\na\n", [(b"a", [0])], b""),
        (b"#line 0x10\na\n", [(b"a", [0])], b""),
        (b"#line 7abc\na\n", [(b"a", [7])], b""),
        (b"#line 2147483647\na\nb\nc\n", [(b"a", [2147483647]), (b"b", [2147483647]),
                                          (b"c", [2147483647])], b""),
        (b"#line 2147483646\na\nb\n", [(b"a", [2147483646]), (b"b", [2147483647])], b""),
        (b"#line 2147483648\na\n", [(b"a", [2])], b"#line 2147483648\n"),
        (b"#line 99999999999\na\n", [(b"a", [2])], b"#line 99999999999\n"),
        # Numbers of thousands of digits, as a #line may carry.
        (b"#line " + b"0" * 5000 + b"7\na\n", [(b"a", [7])], b""),
        (b"#line " + b"1" * 5000 + b"\na\n", [(b"a", [2])], b"#line " + b"1" * 5000 + b"\n"),
        (b"#line foo\na\n", [(b"a", [2])], b"#line foo\n"),
        (b"#line\na\n", [(b"a", [2])], b"#line \n"),
        (b'#line "5"\na\n', [(b"a", [2])], b"#line \n"),
        (b"#line /* open", [], b"unexpected EOF\n#line \n"),
        (b'#line 50 "f.c" /* c\na */\n', [(b"a", [50])], b""),
        (b"#\n# 12 \"file\"\na\n", [(b"a", [3])], b""),
        (b"#INCLUDE <x.h>\n#Define Y\n", [], b""),
        (b"  /* c */ #define Z\n", [(b"Z", [1])], b""),
        (b"a /* c\n*/ #define Z\n", [(b"a", [1]), (b"define", [2]), (b"Z", [2])], b""),
    ]

    def test_cases(self):
        check_stdin_cases(self, self.CASES)


class Driver(unittest.TestCase):
    def test_same_file_twice_is_one_row(self):
        listing, _, _ = run_files({"t.c": b"n\n\n\nn\n"}, args=["t.c", "t.c"])
        self.assertEqual(listing, block(b"n", (b"t.c", [1, 4, 1, 4])))

    def test_repeat_dropped_across_two_readings(self):
        listing, _, _ = run_files({"t.c": b"n\n"}, args=["t.c", "t.c"])
        self.assertEqual(listing, block(b"n", (b"t.c", [1])))

    def test_missing_file_and_directory(self):
        files = {"a.c": b"x\n", "sub/b.c": b"y\n"}
        self.assertEqual(run_files(files, args=["nope.c", "a.c", "sub", "-v"]),
                         (block(b"x", (b"a.c", [1])),
                          b"can't open nope.c\ncan't open sub\ncan't open -v\n", 0))

    def test_exit_status_of_an_empty_table(self):
        self.assertEqual(run_files({"e.c": b"int;\n"}), (b"", b"", 0))
        self.assertEqual(run_files({"e.c": b"int;\n"}, args=["e.c", "gone"]),
                         (b"", b"can't open gone\n", 1))
        self.assertEqual(run_files({}, args=[]), (b"", b"", 0))

    def test_stdin_is_not_read_when_files_are_named(self):
        self.assertEqual(run_files({"a.c": b"x\n"}, stdin=b"y\n"), (block(b"x", (b"a.c", [1])), b"", 0))

    def test_process(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.c")
            with open(path, "wb") as f:
                f.write(b"x\n")
            run = subprocess.run([sys.executable, MODEL, path], capture_output=True)
            self.assertEqual((run.stdout, run.stderr, run.returncode),
                             (block(b"x", (path.encode(), [1])), b"", 0))
            with open("/dev/full", "wb") as full:
                run = subprocess.run([sys.executable, MODEL, path], stdout=full,
                                     stderr=subprocess.PIPE)
            self.assertEqual((run.stderr, run.returncode), (b"can't write listing\n", 2))
            run = subprocess.run([sys.executable, MODEL], input=b"/* x", capture_output=True)
            self.assertEqual((run.stdout, run.stderr, run.returncode), (b"", b"unexpected EOF\n", 0))


if __name__ == "__main__":
    unittest.main()

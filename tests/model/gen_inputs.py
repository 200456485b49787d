#!/usr/bin/env python3
"""Seeded generator of awkward C-like inputs for the differential test.

    python3 gen_inputs.py --seed N --out DIR

writes case N into DIR (its files, a `stdin` file, and `run.sh`, which runs
a cxr given as its first argument on the case the way the differential test
does) and prints the argument list.  The same seed always gives the same
case.

A case is a few files (labels of many lengths, case twins, a sub-folder, a
name beginning with a minus sign, bytes above 0x7F), an argument list over
them (in any order, some named twice, with missing names and a directory
mixed in) or no arguments and a standard input, and sometimes a request to
send the listing to /dev/full.  The text is made of the pieces that the
scanner has rules for: identifiers and keywords in every case, numbers,
comments and literals that close, nest, span lines, hold NULs or never close,
directives of every kind with awkward operands, CR LF, lone CR, Ctrl-Z, NUL
and high bytes, long lines, and runs of lines long enough to wrap rows.
"""

import argparse
import os
import random
import shlex

KEYWORDS = (b"auto break case char const continue default do double else enum extern "
            b"float for goto if int long register return short signed sizeof static "
            b"struct switch typedef union unsigned void volatile while").split()

IDENTIFIERS = [
    b"x", b"y", b"z", b"foo", b"Foo", b"FOO", b"_x", b"__x9", b"a_b", b"ab", b"Zeta", b"zeta",
    b"count", b"Count", b"main", b"printf", b"stdio", b"MAX", b"DEBUG", b"i", b"j9", b"_",
    b"define", b"include", b"line", b"ifdef", b"ifndef", b"w1", b"w2", b"A", b"a", b"aB", b"Ab",
    b"h", b"stdio_h", b"x1", b"X1",
]

NUMBERS = [
    b"0", b"7", b"42", b"0x1F", b"0X1f", b"12L", b"3.5f", b"1e+5", b"10u", b"1xyz", b"9__x",
    b"1.2.3", b"0777", b"1abc", b"65535", b"1e", b"0xdeadbeefUL", b"2.", b"3l", b"5LL",
]

PUNCTUATION = [
    b"+", b"-", b";", b"(", b")", b"{", b"}", b"[", b"]", b",", b"*", b"/", b"<", b">", b"=",
    b"!", b"&", b"|", b"^", b"%", b"~", b"?", b":", b".", b"#", b"\\", b"->", b"==", b"//",
    b"*/", b"@", b"$", b"`",
]

COMMENTS = [
    b"/* c */", b"/**/", b"/***/", b"/* a **/", b"/*/ y */", b"/* x\n y */", b"/* x \x00 y */",
    b"/* x *\x00/ y */", b"/* /* n */", b"/*", b"/* multi\nline\nthree */", b"// slashes x",
    b"/* * / */", b"/* ends *\n/ not yet */", b"/* w1 */", b"/*\n*/", b"/* x \r\n y */",
    b"/* \x1a */",
]

LITERALS = [
    b'"abc"', b'"a\\"b"', b"'\\''", b"'a'", b'"unclosed', b'"multi\\\nline"', b'"a\x00b" after',
    b'"x\\\x00y"', b"'\\\\'", b'"\\\\"', b'"q\nq"', b"'", b'"', b'"in side x"', b"'\\n'",
    b'"\\\n"', b'""', b"''", b'"\x00', b'"mixed \' quote"', b"'\"'", b'"end\\', b'"\\\r\n"',
]

ODD_BYTES = [b"\x00", b"\x80", b"\xff", b"\xe9", b"\r", b"\f", b"\v", b"\x7f", b"\x01"]

SEPARATORS = [b"", b" ", b" ", b" ", b"  ", b"\t", b" \t "]

DIRECTIVE_LEADS = [
    b"#", b"#", b"#", b"# ", b"#\t", b"  #", b"\t# ", b"/* c */#", b"/*c*/ # ", b"/* a\nb */ #",
    b" /**/\t#  ",
]

DIRECTIVE_BODIES = [
    # include
    b'include "x.h"', b"include <stdio.h>", b"include<stdio.h>", b'include"q.h"',
    b"include\tfoo.h", b"include foo.h /* c */", b"include HEADER\tafter", b"include",
    b"include  ", b'include ""', b"include <>", b'include "', b"include <",
    b"include /* c */ <x.h>", b"include \x00x", b'include "\xe9.h"', b"include <a b.h>",
    b'include "a\\"b"', b"include \t <sys/types.h> trailing", b'include "x.h" "y.h"',
    b"include\t", b"include \r", b"include <\x80.h>", b"include \"\x00\"", b"include MAX",
    b"include \"tab\there\"", b"include <unclosed",
    # define
    b"define X", b"define MAX(a,b) ((a)>(b))", b"define Y /* spans\n w2 */ w2b",
    b'define S "lit\n w2" w2b', b"define 1 x", b'define "s" t', b"define", b"define int long",
    b"define E /* unclosed", b"define /* c */ N v", b"define L a \\\n b", b"define\tT\tu",
    b"define /* c\n */ M rest", b"define Q 'c", b"define R \"\"",
    # ifdef and ifndef
    b"ifdef X", b"ifndef DEBUG", b"ifdef /* c */ Y", b"ifdef /* c\n */ Z tail", b"ifdef 3",
    b"ifdef", b'ifndef "s"', b"ifdef X /* c\nw1 */ w2", b"ifndef int", b"ifdef _x y z",
    # line
    b"line 0", b"line 1", b"line 100", b"line 9999", b"line 10000", b"line 99990",
    b"line 2147483646", b"line 2147483647", b"line 2147483648", b"line 99999999999",
    b"line 0x10", b"line 7abc", b"line 00012", b"line foo", b"line", b'line "x"',
    b'line 5 "f.c"', b"line /* c */ 42", b"line /* c\n */ 7", b"line 4294967297",
    b"line 18446744073709551617", b"line 1.5", b"line 002147483647", b"line 0000000000000000000009",
    b"line 99999999999999999999999999999999999999", b"line 2147483647 /* c\n */", b"line\t33", b"line /* open",
    # others, and names that are no directive
    b"if X", b"else", b"endif", b"undef X", b"pragma once", b"error msg", b"", b'12 "file"',
    b"INCLUDE <x>", b"Define Y", b"Line 5", b"IFDEF Q", b"includex y", b"define_x y",
    b"elif DEBUG", b"  ", b"#", b"# define D",
]

LABELS = [
    "a.c", "A.C", "prog.c", "b.h", "main.c", "x", "abcdefghijklmn", "abcdefghijklmno",
    "a_very_long_name.c", "twenty_char_name_x.c", "sub/inner.c", "-v.c", "\xe9t\xe9.c",
    "_u.c", "Zeta.c", "a b.c", "B.h", "zz", "Main.c", "a.C",
    "label_of_sixty_eight_characters_which_takes_most_of_the_row_width.c",
    "label_of_seventy_five_characters_which_is_longer_than_the_whole_row_width.c",
]

# Symbolic links made in every case: a second label for a file, and links
# that lead nowhere or to a folder.
LINKS = {"link.c": "a.c", "dangling.c": "nowhere.c", "subdir.link": "sub"}

# An input that opens but whose read fails (EIO at offset 0).
UNREADABLE = "/proc/self/mem"

MISSING = ["missing.c", "--help", "nosuch/x.c", "", "-", "A.c.missing"]


class Case:
    def __init__(self, seed):
        self.seed = seed
        self.files = {}          # relative path (str) -> bytes
        self.dirs = ["sub"]      # folders that always exist
        self.links = dict(LINKS)
        self.args = None         # list of str, or None for standard input
        self.stdin = b""
        self.dev_full = False    # send the listing to /dev/full

    def write(self, folder):
        for d in self.dirs:
            os.makedirs(os.path.join(folder, d), exist_ok=True)
        for path, data in self.files.items():
            full = os.path.join(folder, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        for link, target in self.links.items():
            os.symlink(target, os.path.join(folder, link))

    def argv(self):
        return [] if self.args is None else [os.fsencode(a) for a in self.args]

    def command(self):
        """A shell line that runs "$cxr" on the case, with the standard input that the
        differential test gives it (with file arguments, a text that must not be read)."""
        words = " ".join(shlex.quote(a) for a in (self.args or []))
        line = '"$cxr" ' + words + " < stdin"
        if self.dev_full:
            line += " > /dev/full"
        return line

    def save(self, folder):
        """Writes the case into `folder`: its files, its standard input as `stdin`, and
        `run.sh`, which runs a cxr given as its first argument on it."""
        self.write(folder)
        with open(os.path.join(folder, "stdin"), "wb") as f:
            f.write(self.stdin)
        with open(os.path.join(folder, "run.sh"), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write('#!/bin/sh\n# usage: run.sh CXR (from this folder)\ncxr=$1\n' +
                    self.command() + "\n")


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def identifier(self):
        r = self.rng.random()
        if r < 0.6:
            return self.rng.choice(IDENTIFIERS)
        if r < 0.8:
            word = self.rng.choice(KEYWORDS)
            if self.rng.random() < 0.4:
                word = bytes(c ^ 0x20 if self.rng.random() < 0.5 else c for c in word)
            return word
        first = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"
        rest = first + b"0123456789"
        length = self.rng.choice([1, 2, 3, 5, 8, 13, 40])
        return bytes([self.rng.choice(first)] + [self.rng.choice(rest) for _ in range(length - 1)])

    def fragment(self):
        kinds = [
            (40, self.identifier),
            (8, lambda: self.rng.choice(NUMBERS)),
            (10, lambda: self.rng.choice(PUNCTUATION)),
            (7, lambda: self.rng.choice(COMMENTS)),
            (6, lambda: self.rng.choice(LITERALS)),
            (3, lambda: self.rng.choice(ODD_BYTES)),
        ]
        total = sum(weight for weight, _ in kinds)
        pick = self.rng.uniform(0, total)
        for weight, make in kinds:
            pick -= weight
            if pick <= 0:
                return make()
        return kinds[0][1]()

    def ordinary_line(self):
        parts = []
        for _ in range(self.rng.randint(0, 8)):
            parts.append(self.rng.choice(SEPARATORS))
            parts.append(self.fragment())
        if self.rng.random() < 0.2:
            parts.append(self.rng.choice(SEPARATORS))
        return b"".join(parts)

    def directive_line(self):
        line = self.rng.choice(DIRECTIVE_LEADS) + self.rng.choice(DIRECTIVE_BODIES)
        if self.rng.random() < 0.25:
            line += self.rng.choice(SEPARATORS) + self.fragment()
        return line

    def long_line(self):
        r = self.rng.random()
        if r < 0.3:
            width = self.rng.choice([250, 251, 252, 253])
            return b"=" * width + b" " + self.identifier() + b"straddles254 " + self.identifier()
        if r < 0.5:
            return b"-" * self.rng.choice([253, 254, 255]) + self.rng.choice([b"", b"#define LATE 1"])
        parts = []
        size = 0
        target = self.rng.randint(300, 700)
        while size < target:
            piece = self.rng.choice(SEPARATORS) + self.fragment()
            parts.append(piece)
            size += len(piece)
        return b"".join(parts)

    # What boundary_text places so that its last byte lands just before a
    # block boundary, and what follows it after the boundary.
    BOUNDARY_PIECES = {
        "crlf": (b"crlf_here\r", b"\nnext_line\n"),
        "crcrlf": (b"two_cr\r\r", b"\nnext_line\n"),
        "cr": (b"lone_cr\r", b"x after\n"),
        "ident": (b"straddling_ident", b"_continued\n"),
        "number": (b"0x1f", b"L2ab\n"),
        "comment": (b"/* open across *", b"/ still_in */ after_comment\n"),
        "literal": (b'"open across \\', b'" still_in " after_literal\n'),
        "long": (b"w = " * 80 + b"long_line_ident", b"_continued = 1;\n"),
    }

    def boundary_text(self):
        """A text longer than common read sizes, with CR LF pairs, a lone CR,
        identifiers, comments, literals and a long line placed across the
        offsets where a reader working in blocks of a power of two changes
        blocks, and sometimes a Ctrl-Z at one of them."""
        out = bytearray()
        for k in range(9, 18):
            boundary = 1 << k
            lead, tail = self.BOUNDARY_PIECES[self.rng.choice(sorted(self.BOUNDARY_PIECES))]
            while True:
                line = self.ordinary_line().replace(b"\x1a", b"") + self.newline()
                if len(out) + len(line) > boundary - 40 - len(lead):
                    break
                out += line
            out += b" " * (boundary - len(lead) - len(out)) + lead + tail
        if self.rng.random() < 0.5:
            cut = (1 << self.rng.randint(9, 17)) - self.rng.choice([0, 1])
            out[cut:cut] = self.rng.choice([b"\x1a", b"\r\x1a"])
        return bytes(out)

    def newline(self):
        return b"\r\n" if self.rng.random() < 0.12 else b"\n"

    def repeated_block(self):
        """One name on many lines, so that its row wraps, with optional
        jumps to 4-, 5- and 6-digit numbers."""
        lines = []
        if self.rng.random() < 0.5:
            lines.append(b"#line " + self.rng.choice([b"9990", b"99990", b"99999", b"1000", b"2147483640"]))
        name = self.rng.choice(IDENTIFIERS[:6])
        for _ in range(self.rng.randint(10, 50)):
            r = self.rng.random()
            if r < 0.75:
                lines.append(name)
            elif r < 0.85:
                lines.append(name + b" " + name)
            elif r < 0.95:
                lines.append(b"")
            else:
                lines.append(b"other " + name)
        return lines

    def file_text(self):
        r = self.rng.random()
        if r < 0.03:
            return b""
        if r < 0.04:
            return self.boundary_text()
        lines = []
        for _ in range(self.rng.randint(1, 18)):
            r = self.rng.random()
            if r < 0.55:
                lines.append(self.ordinary_line())
            elif r < 0.85:
                lines.append(self.directive_line())
            elif r < 0.91:
                lines.append(self.long_line())
            elif r < 0.96:
                lines.extend(self.repeated_block())
            else:
                lines.append(b"")
        text = b"".join(line + self.newline() for line in lines)
        if text and self.rng.random() < 0.3:               # last line without newline
            text = text.rstrip(b"\n")
        if text and self.rng.random() < 0.06:              # Ctrl-Z somewhere
            at = self.rng.randrange(len(text))
            text = text[:at] + b"\x1a" + text[at:]
        if text and self.rng.random() < 0.04:              # a CR LF pair cut by Ctrl-Z
            text = text + b"\r\x1a\n tail"
        return text


def generate(seed):
    gen = Generator(seed)
    rng = gen.rng
    case = Case(seed)
    if rng.random() < 0.2:
        case.stdin = gen.file_text()
        if rng.random() < 0.5:
            case.files["a.c"] = gen.file_text()   # present, never named
    else:
        labels = rng.sample(LABELS, rng.randint(1, 4))
        for label in labels:
            case.files[label] = gen.file_text()
        args = list(labels)
        rng.shuffle(args)
        if rng.random() < 0.25:
            args.insert(rng.randrange(len(args) + 1), rng.choice(labels))
        if rng.random() < 0.15:
            args.insert(rng.randrange(len(args) + 1), rng.choice(MISSING))
        if rng.random() < 0.08:
            args.insert(rng.randrange(len(args) + 1), rng.choice(["sub", ".", "sub/"]))
        if rng.random() < 0.06:
            args.insert(rng.randrange(len(args) + 1),
                        rng.choice(list(LINKS) + [UNREADABLE]))
        if rng.random() < 0.05:
            args = [rng.choice(MISSING + [UNREADABLE])]
        case.args = args
        case.stdin = b"never_read_from_stdin\n"
    case.dev_full = rng.random() < 0.04
    return case


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--out", required=True, help="folder to write the case into")
    options = parser.parse_args()
    case = generate(options.seed)
    case.save(options.out)
    print(case.command())


if __name__ == "__main__":
    main()

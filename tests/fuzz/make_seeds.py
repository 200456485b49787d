#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: corpus/cli-* from the end-to-end fixtures under
tests/cli, and corpus/seed-* from the cases below. Reproducers of findings (corpus/repro-*) are
kept by hand and left alone.

A seed is what the fuzz target reads: a header byte, then up to three texts separated by "@@@@".
The header byte is (texts - 1) + 3 * mode + 12 * (read size - 1), where mode 0 reads the texts
under distinct labels, 1 reads the first text twice under one label, 2 reads every text under
one label, 3 uses labels of 20, 1 and 14 characters; the read size (1 to 16) is that of the
second, chunked reading.

Usage: make_seeds.py [corpus folder]   (default: the corpus folder beside this script)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = os.path.join(HERE, "..", "cli")
SEPARATOR = b"@@@@"


def seed(texts, mode=0, read_size=1):
    assert 1 <= len(texts) <= 3 and 0 <= mode <= 3 and 1 <= read_size <= 16
    for text in texts[:-1]:
        assert SEPARATOR not in text
    header = (len(texts) - 1) + 3 * mode + 12 * (read_size - 1)
    return bytes([header]) + SEPARATOR.join(texts)


# Fixture folders that read one input twice, or whose labels are wider than 14 characters.
CLI_MODES = {"same-file-twice": 1, "long-label": 3}


def cli_seeds():
    seeds = {}
    if not os.path.isdir(CLI):
        return seeds
    for case in sorted(os.listdir(CLI)):
        folder = os.path.join(CLI, case)
        if not os.path.isdir(folder):
            continue
        names = []
        args = os.path.join(folder, "args")
        if os.path.exists(args):
            with open(args) as f:
                names = [line.rstrip("\n") for line in f if line.strip()]
        else:
            names = ["stdin"]
        texts = []
        for name in names:
            if os.path.isabs(name) or ".." in name.split("/"):
                continue  # a system file such as /proc/self/mem, not a fixture
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    texts.append(f.read())
        if not texts:
            continue
        mode = CLI_MODES.get(case, 0)
        if mode == 1:
            texts = texts[:1]
        seeds["cli-" + case] = seed(texts[:3], mode, read_size=2)
    return seeds


OWN = {
    "comments": seed([b"a/**/b a/* x */b\n/* ends **/ c\n/*/ d */ e\n/* /* no nesting */ f */\n"
                      b"// g h\nx /* over\nlines\n*/ y\n"]),
    "comment-unclosed": seed([b"x /* never closed\ny\n", b"z\n"], read_size=3),
    "comment-star-at-line-end": seed([b"/* a *\n/ b */ c\n"], read_size=5),
    "literals": seed([b"\"s \\\" t\" u '\\'' v\n\"open\nw\n\" x \"a\\\nb\" y\n'\\\\' z\n"]),
    "literal-unclosed": seed([b"p \"never closed\nq\n", b"r 'also\n"], read_size=4),
    "numbers": seed([b"0x1F 0X1F 12L 3.5f 1e 1abc 10u 1e+5 1xyz __x9 9__x\n"]),
    "keywords": seed([b"auto break case char const continue default do double else enum extern\n"
                      b"float for goto if int long register return short signed sizeof static\n"
                      b"struct switch typedef union unsigned void volatile while\n"
                      b"INT Int While Auto in integer whilex _int asm inline unsignedx x;\n"]),
    "name-order": seed([b"ABC AbC abc a_b ab _x Zeta count Count\n\x80x \xffy z\x80\n"]),
    "include-high-bytes": seed([b'#include "\x80x"\n#include "x"\n#include "\xffa"\n'
                                b'#include "a\x80"\n#include "a"\n#include <A\xe9>\n',
                                b"\xe9t\xe9\n", b"et\n"]),
    "include": seed([b"#include <stdio.h>\n#include\"q.h\"\n#include<r.h>\n"
                     b"#  include HEADER /* c */\n#include\n#include \"\"\n#include <>\n"
                     b"#include \"open\n#include\tTAB\tafter\n"]),
    "define-ifdef": seed([b"#define MAX(a,b) ((a)>(b))\n#define X /* opens\nw2 */ w2b\nw3\n"
                          b"#ifdef Y /* w1\nw2 */ m\n#ifndef DEBUG\n#define int long\n"
                          b"#define 5 x\n#if A\n#else\n#endif B\n#undef C\n#pragma D\n"]),
    "define-literal-over-lines": seed([b"#define S \"a\nb\" c\nd\n#define C 'x\ny' z\nw\n"
                                      b"#define E \"\\\n\" f\ng\n#define\nh\n"]),
    "line-directive": seed([b"a\n#line 100\nb\n#line foo\n#line\n#line 99999999999\nc\n"
                            b"#line 0\nd\n#line 2147483647\ne\nf\n# 7 \"x.c\"\ng\n"]),
    "line-directive-comment": seed([b"#line /*\n*/ 50\nh\n#/**/line 3\ni\n"]),
    "directive-case": seed([b"#INCLUDE <a.h>\n#Define B\n # ifdef C\n/* c */ #ifdef D\nx # y\n"]),
    "crlf": seed([b"a\r\nb\r\n\r\nc\rd\r\n\"s\r\nt\" u\r\n/* \r\n*/ v\r\n"], read_size=1),
    "crlf-straddle": seed([b"a\r\nb\r\nc\r\nd\r\ne\r\n", b"x\r\r\ny\r"], read_size=2),
    "cr-only": seed([b"a\rb\rc\r\rd\n#include x\r\ny\n"]),
    "ctrl-z": seed([b"before\nmid\x1aafter\nlater\n", b"\x1a", b"q\r\x1a\nr\n"], read_size=3),
    "nul": seed([b"a\0b\n/* \0 */ c */ d\n\"\0\" e\n#include \"x\0y\"\n\0\0\0\n#\0define Z\n"]),
    "only-nul": seed([b"\0" * 64]),
    "long-line": seed([b" " * 250 + b"abcdefghij" + b" y1 y2" * 300 + b"\nlast\n"],
                      read_size=16),
    "long-name": seed([b"n" * 3000 + b"\nm" + b"_" * 2000 + b"\n"]),
    "wrapping-rows": seed([b"x\n" * 40 + b"x x\n" + b"w\n" * 9 + b"\n" * 80 + b"w\n"], mode=3),
    "same-text-twice": seed([b"x y\n\n\nx\n"], mode=1),
    "one-label-three-texts": seed([b"a\nb\n", b"b\na\n", b"\n\na b\n"], mode=2),
    "three-labels": seed([b"n\nm\n", b"\nn\n", b"m\n"], mode=0, read_size=7),
    "wide-labels": seed([b"v\nv w\n", b"v\n", b"w\n" * 20], mode=3),
    "empty": seed([b""]),
}


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    seeds = cli_seeds()
    seeds.update({"seed-" + name: data for name, data in OWN.items()})
    for name, data in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds written to {corpus}")


if __name__ == "__main__":
    main()

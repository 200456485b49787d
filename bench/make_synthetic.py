#!/usr/bin/env python3
"""Writes a tree of generated C files for the scaling check of bench/run.sh.

    make_synthetic.py DIR COUNT [LINES]

DIR/src/f0000001.c ... get COUNT files of LINES lines each (default 100). The
names are zero-padded, so a shell glob, `ls` and `LC_ALL=C sort` all list them
in the order they were made, which is also the order in which a table keyed by
file name sees them arrive.

The mix of names is the one that hurts a cross-referencer fed sorted inputs:
  - four names (common_0..3) occur in every file, on many lines each, so
    their file lists grow with the number of inputs;
  - 40 names per file occur only in that file (u<file>_<k>), and 8 more are
    shared by a group of 8 consecutive files (g<group>_<k>). These make up
    almost all distinct names, and since they carry the file number they too
    arrive in ascending order.
Keywords, a comment, a string and numbers keep the scanner honest.
"""

import os
import sys


def file_text(index: int, lines: int) -> str:
    group = index // 8
    out = [f"/* generated file {index}: common, group and unique names */\n"]
    for line in range(1, lines):
        common = f"common_{line % 4}"
        unique = f"u{index:07d}_{line % 40}"
        shared = f"g{group:06d}_{line % 8}"
        if line % 10 == 0:
            out.append(f'static const char *s{line} = "not_a_name {line}";\n')
        elif line % 10 == 5:
            out.append(f"int {unique}(int {common}) {{ return {shared} + 0x{line:x}; }}\n")
        else:
            out.append(f"\t{common} = {unique} * {shared} + {line}; /* x{line} */\n")
    return "".join(out)


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print("usage: make_synthetic.py DIR COUNT [LINES]", file=sys.stderr)
        return 2
    top = sys.argv[1]
    count = int(sys.argv[2])
    lines = int(sys.argv[3]) if len(sys.argv) == 4 else 100
    src = os.path.join(top, "src")
    os.makedirs(src, exist_ok=True)
    for index in range(1, count + 1):
        with open(os.path.join(src, f"f{index:07d}.c"), "w", encoding="ascii") as f:
            f.write(file_text(index, lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

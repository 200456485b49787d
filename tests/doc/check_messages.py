#!/usr/bin/env python3
"""Checks that the manual page documents exactly the messages the program can write.

The messages are read from the header that defines them, so a message added, renamed or
reworded in the code without the page (or the other way round) fails this check.

usage: check_messages.py DIAGNOSTICS_HEADER MANUAL_PAGE
"""
import re
import subprocess
import sys

DECLARATION = re.compile(r"\bconstexpr\s+std::string_view\s+(\w+)\s*=")
MESSAGE = re.compile(r'\bconstexpr\s+std::string_view\s+(\w+)\s*=\s*"((?:[^"\\\n]|\\.)*)"\s*;')
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'"}


def decode(literal):
    def one(match):
        char = match.group(1)
        if char not in ESCAPES:
            sys.exit(f"unexpected escape \\{char} in message {literal!r}")
        return ESCAPES[char]
    return re.sub(r"\\(.)", one, literal)


def read_messages(header):
    source = open(header, encoding="utf-8").read()
    declared = DECLARATION.findall(source)
    found = MESSAGE.findall(source)
    if not found:
        sys.exit(f"no message constants found in {header}")
    if [name for name, _ in found] != declared:
        missed = sorted(set(declared) - {name for name, _ in found})
        sys.exit(f"{header}: constants not written as one plain string literal: {missed}")
    messages = {}
    for name, literal in found:
        text = decode(literal)
        if not text.endswith("\n") or "\n" in text[:-1]:
            sys.exit(f"{name} is not one line ending in a newline: {text!r}")
        messages[name] = text[:-1]
    return messages


def diagnostics_section(page):
    rendered = subprocess.run(
        ["groff", "-man", "-Tutf8", "-P-cbou", page],
        check=True, capture_output=True, text=True,
        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}).stdout
    lines = rendered.splitlines()
    try:
        start = lines.index("DIAGNOSTICS") + 1
    except ValueError:
        sys.exit("the page has no DIAGNOSTICS section")
    end = next((i for i in range(start, len(lines)) if re.match(r"[A-Z]", lines[i])),
               len(lines))
    return lines[start:end]


def main():
    header, page = sys.argv[1:3]
    messages = read_messages(header)
    section = diagnostics_section(page)
    flat = " ".join(" ".join(section).split())
    # A tag of the message list: a line at the section's margin whose text follows,
    # indented further, on the next line.
    tags = {section[i].strip() for i in range(len(section) - 1)
            if re.match(r" {7}\S", section[i]) and re.match(r" {14}\S", section[i + 1])}

    failures = []
    for name, text in messages.items():
        if " ".join(text.split()) not in flat:
            failures.append(f"{name}: {text!r} is not in the page's DIAGNOSTICS")
    for tag in sorted(tags - set(messages.values())):
        failures.append(f"the page lists {tag!r}, which the program never writes")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{len(messages)} messages documented verbatim: "
          + ", ".join(repr(m) for m in messages.values()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/bash
# Renders the built manual page the way a reader gets it and fails on any warning from
# groff or man, on a line too wide for an 80-column terminal, on a section that is
# missing or out of place, and on a version that was not filled in.
#
# usage: check_page.sh PAGE VERSION
set -u
page=$1 version=$2
status=0
fail() { printf 'FAIL: %s\n' "$*" >&2; status=1; }

for tool in groff:groff-base man:man-db; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "${tool%%:*} not found: install the Debian package ${tool#*:}" >&2; exit 1; }
done
[ -f "$page" ] || { echo "no manual page at $page" >&2; exit 1; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -ww warns:"$'\n'"$warnings"

warnings=$(MANWIDTH=80 MANPAGER=cat man --warnings=w -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings warns:"$'\n'"$warnings"

text=$(MANWIDTH=80 MANPAGER=cat LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null)
[ -n "$text" ] || fail "man -l rendered nothing"
wide=$(LC_ALL=C.UTF-8 awk 'length($0) > 80 { printf "%d: %s\n", length($0), $0 }' <<<"$text")
[ -z "$wide" ] || fail "lines wider than 80 columns:"$'\n'"$wide"

# Headings stand at the left margin; these must be there, in this order.
headings=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' '|')
wanted='NAME|SYNOPSIS|DESCRIPTION|OUTPUT|DIAGNOSTICS|EXIT STATUS|NOTES|EXAMPLES|SEE ALSO|'
in_order=$(tr '|' '\n' <<<"$headings" | grep -Fx -f <(tr '|' '\n' <<<"$wanted" | sed '/^$/d') |
           tr '\n' '|')
[ "$in_order" = "$wanted" ] || fail "sections: want $wanted, got $headings"

grep -q '@[A-Za-z_]*@' "$page" && fail "unfilled placeholder: $(grep -o '@[A-Za-z_]*@' "$page")"
footer=$(tail -n 1 <<<"$text")
grep -qF "cxr $version " <<<"$footer" || fail "footer lacks the version $version: $footer"

[ "$status" -eq 0 ] && echo "manual page renders cleanly: $page"
exit "$status"

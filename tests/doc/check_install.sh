#!/bin/bash
# Installs the build tree into a scratch prefix and checks that exactly bin/cxr and
# share/man/man1/cxr.1 arrive, that the page is the built one and man finds it by name,
# and that the installed program lists the bundled examples as the built one does.
#
# usage: check_install.sh CMAKE BUILD_DIR CXR MANUAL_PAGE EXAMPLES_DIR
set -u
cmake=$1 build=$2 cxr=$(realpath "$3") page=$4 examples=$5
status=0
fail() { printf 'FAIL: %s\n' "$*" >&2; status=1; }
. "$(dirname "$0")/examples_alike.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! log=$("$cmake" --install "$build" --prefix "$prefix" 2>&1); then
  echo "cmake --install failed:"$'\n'"$log" >&2
  exit 1
fi

tree=$(cd "$prefix" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort -k2)
expected='d ./bin
f ./bin/cxr
d ./share
d ./share/man
d ./share/man/man1
f ./share/man/man1/cxr.1'
[ "$tree" = "$expected" ] ||
  fail "install tree:"$'\n'"$(diff <(echo "$expected") <(echo "$tree"))"

[ -x "$prefix/bin/cxr" ] || fail "bin/cxr is not executable"
cmp -s "$page" "$prefix/share/man/man1/cxr.1" || fail "installed page differs from $page"

if command -v man >/dev/null; then
  shown=$(MANPAGER=cat MANWIDTH=80 man -M "$prefix/share/man" 1 cxr 2>&1)
  grep -q '^NAME' <<<"$shown" || fail "man -M PREFIX/share/man cxr does not show the page:"$'\n'"$shown"
else
  fail "man not found: install the Debian package man-db"
fi

check_examples_alike installed "$prefix/bin/cxr"

[ "$status" -eq 0 ] && printf 'installed tree:\n%s\n' "$tree"
exit "$status"

#!/bin/bash
# Builds the packages with cpack and checks them: the .tar.gz and the .deb each hold
# exactly bin/cxr and the manual page; the .deb carries its control fields and the
# project's version, and, unpacked with dpkg -x, its program lists the bundled
# examples as the built one does.
#
# usage: check_package.sh CPACK BUILD_DIR CXR MANUAL_PAGE EXAMPLES_DIR VERSION
set -u
cpack=$1 build=$(realpath "$2") cxr=$(realpath "$3") page=$4 examples=$5 version=$6
status=0
fail() { printf 'FAIL: %s\n' "$*" >&2; status=1; }
. "$(dirname "$0")/examples_alike.sh"

for tool in dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "${tool%%:*} not found: install the Debian package ${tool#*:}" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Plain cpack, with the generators the project configures.
if ! log=$(cd "$scratch" && "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" 2>&1); then
  echo "cpack failed:"$'\n'"$log" >&2
  exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
tgzs=("$scratch"/out/*.tar.gz)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb, cpack made ${#debs[@]}:"$'\n'"$log" >&2; exit 1; }
[ ${#tgzs[@]} -eq 1 ] || { echo "want one .tar.gz, cpack made ${#tgzs[@]}:"$'\n'"$log" >&2; exit 1; }
deb=${debs[0]} tgz=${tgzs[0]}

arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "cxr_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"
[[ $(basename "$tgz") == cxr-"$version"-*.tar.gz ]] || fail "archive file name $(basename "$tgz")"

# --- the .tar.gz: the two files under one top folder named after the archive
top=$(basename "$tgz" .tar.gz)
listing=$(tar -tzf "$tgz" | sed 's|/$||' | grep -vxF "$top" | LC_ALL=C sort)
expected="$top/bin
$top/bin/cxr
$top/share
$top/share/man
$top/share/man/man1
$top/share/man/man1/cxr.1"
[ "$listing" = "$expected" ] ||
  fail "tar.gz contents:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"

# --- the .deb's control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cxr ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = devel ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 2 ] && [ -n "$(head -n 1 <<<"$description")" ] ||
  fail "Description wants a summary line and a long text: $description"
long=$(awk 'length($0) > 80' <<<"$description")
[ -z "$long" ] || fail "Description lines over 80 columns: $long"
depends=$(field Depends)
for library in libc6 libstdc++6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "Depends lacks $library: $depends"
done

# --- the .deb's files (its "./" aside): owner root, the program executable, the page
# readable by all
contents=$(dpkg -c "$deb" | awk '$6 != "./" { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected='drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/cxr
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/cxr.1'
[ "$contents" = "$expected" ] ||
  fail "dpkg -c:"$'\n'"$(diff <(echo "$expected") <(echo "$contents"))"

# --- unpacked: the page is the built one, the program works
root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
cmp -s "$page" "$root/usr/share/man/man1/cxr.1" || fail "packaged page differs from $page"
check_examples_alike packaged "$root/usr/bin/cxr"

if [ "$status" -eq 0 ]; then
  echo "$(basename "$deb"): Depends: $depends"
  dpkg -c "$deb"
  echo "$(basename "$tgz"):"
  tar -tzvf "$tgz"
fi
exit "$status"

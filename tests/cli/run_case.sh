#!/usr/bin/env bash
# Runs one end-to-end case against the built binary and compares bytes.
#
# A case folder holds:
#   args             the arguments, one per line (absent: no arguments)
#   stdin            standard input (absent: /dev/null)
#   setup            optional bash script run first in the work folder, for inputs too big or too
#                    special to commit (long lines, directories, links)
#   stdout_to        optional path that standard output goes to instead of being compared
#   expected_stdout  expected_stderr  expected_status
# plus the input files. The case runs in a scratch copy of its folder.
set -u
cxr=$1
case_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$case_dir"/. "$work"/
cd "$work" || exit 2

if [ -f setup ]; then bash setup || { echo "setup failed"; exit 2; }; fi
args=()
if [ -f args ]; then mapfile -t args <args; fi
stdin=/dev/null
[ -f stdin ] && stdin=stdin
out=actual_stdout
[ -f stdout_to ] && out=$(cat stdout_to)

LC_ALL=C "$cxr" "${args[@]}" <"$stdin" >"$out" 2>actual_stderr
status=$?

failed=0
if [ ! -f stdout_to ] && ! cmp -s expected_stdout actual_stdout; then
  echo "standard output differs:"; diff expected_stdout actual_stdout | head -40; failed=1
fi
if ! cmp -s expected_stderr actual_stderr; then
  echo "standard error differs:"; diff expected_stderr actual_stderr | head -20; failed=1
fi
if [ "$status" != "$(cat expected_status)" ]; then
  echo "exit status $status, expected $(cat expected_status)"; failed=1
fi
exit $failed

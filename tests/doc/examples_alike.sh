# Sourced by the install and package checks, which define `fail`, `cxr` (the built program) and
# `examples` (the folder of bundled examples).
#
# check_examples_alike WHAT PROGRAM: runs the built cxr and PROGRAM (the installed or packaged
# one, called WHAT in messages) on the bundled examples, and fails unless PROGRAM succeeds and
# lists them exactly as the built one does. Bash's globbing sorts the names, so both runs get
# them in one order.
check_examples_alike() {
  local what=$1 program=$2 sources want got code
  shopt -s nullglob
  cd "$examples" || exit 1
  sources=(*.c *.h)
  [ ${#sources[@]} -gt 0 ] || { echo "no C files in $examples" >&2; exit 1; }
  want=$("$cxr" "${sources[@]}") || fail "the built cxr failed on the examples"
  got=$("$program" "${sources[@]}"); code=$?
  [ "$code" -eq 0 ] || fail "$what cxr exited $code on the examples"
  [ -n "$got" ] || fail "$what cxr printed nothing for the examples"
  [ "$got" = "$want" ] ||
    fail "$what cxr lists the examples differently:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
}

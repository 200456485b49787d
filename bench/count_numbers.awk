# Counts the line numbers in a cxr listing.
#
# The listing is a sequence of blocks: an empty line, the name on a line of
# its own, then one or more rows. A row starts with four spaces and the
# input's label; a continuation row starts with 18 spaces and has no label.
# Every other field of a row is a line number, possibly negative.
#
# The parse follows the block structure rather than the look of a line, so a
# name that happens to start with spaces or consist of digits is never taken
# for a row. The label is told apart from a continuation by the fifth
# character, which is exact as long as no label begins with a space.
#
# Prints: numbers names rows malformed
# (malformed counts lines that break the structure; a good listing has 0).

BEGIN { state = "blank"; numbers = 0; names = 0; rows = 0; malformed = 0 }

state == "rows" && $0 == "" {
    if (block_rows == 0) malformed++
    state = "name"
    next
}

state == "blank" {
    if ($0 != "") malformed++
    state = "name"
    next
}

state == "name" { names++; block_rows = 0; state = "rows"; next }

{
    rows++
    block_rows++
    if (substr($0, 1, 4) != "    ") { malformed++; next }
    first = (substr($0, 5, 1) == " ") ? 1 : 2
    for (i = first; i <= NF; i++) {
        if ($i ~ /^-?[0-9]+$/) numbers++
        else malformed++
    }
    if (NF < first) malformed++    # every row holds at least one number
}

END {
    if (state == "rows" && block_rows == 0) malformed++
    print numbers, names, rows, malformed
}

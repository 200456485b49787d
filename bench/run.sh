#!/usr/bin/env bash
# Times cxr on the Linux 6.1 tree next to cat, wc -l, mkid and cscope, and
# checks how cxr scales on a generated tree of N, 2N and 4N files.
#
#   bench/run.sh
#
# Run as root (or with sudo available): missing tools and the corpus are
# installed with apt-get. The tree comes from Debian's linux-source-6.1 and is
# unpacked once into the cache folder, outside the repository.
#
# Environment (all optional):
#   CXR_BENCH_REPS=3           runs of every tool on every list; the runs go
#                              round-robin (cxr, cat, wc, mkid, cscope, cxr, ...)
#   CXR_BENCH_LISTS="kernel kernel+fs all"
#                              lists to time: kernel = kernel/, kernel+fs =
#                              kernel/ and fs/, all = the whole tree
#   CXR_BENCH_PEERS="cat wc mkid cscope"
#                              tools timed beside cxr; "none" (or empty) for cxr only
#   CXR_BENCH_SYNTH_N=4000     files in the smallest generated tree (then 2N, 4N);
#                              0 skips the scaling check
#   CXR_BENCH_SYNTH_LINES=100  lines per generated file
#   CXR_BENCH_CACHE=/var/cache/cxr-bench
#                              unpacked tree, and scratch space for each run
#   CXR_BENCH_BUILD=<repo>/build-bench
#                              build folder for the Release build of cxr
#   CXR_BENCH_CXR=PATH         time this executable instead of building one
#   CXR_BENCH_COLD=1           empty the kernel's page cache before every run, so
#                              that each tool reads the tree from the disk
#   CXR_BENCH_KEEP=1           keep the scratch folder (listings, raw results)
#   CXR_BENCH_RESULTS=PATH     also copy the raw results file to PATH
#
# Quick run on kernel/ only, cxr alone:
#   CXR_BENCH_LISTS=kernel CXR_BENCH_PEERS=none CXR_BENCH_SYNTH_N=0 bench/run.sh

set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)

reps=${CXR_BENCH_REPS:-3}
lists=${CXR_BENCH_LISTS:-kernel kernel+fs all}
peers=${CXR_BENCH_PEERS-cat wc mkid cscope}
[[ $peers == none ]] && peers=""
synth_n=${CXR_BENCH_SYNTH_N:-4000}
synth_lines=${CXR_BENCH_SYNTH_LINES:-100}
cache=${CXR_BENCH_CACHE:-/var/cache/cxr-bench}
build=${CXR_BENCH_BUILD:-$repo/build-bench}
cold=${CXR_BENCH_COLD:-0}

corpus_package=linux-source-6.1
corpus_tarball=/usr/src/linux-source-6.1.tar.xz
tree=$cache/linux-source-6.1

note() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

[[ $reps =~ ^[1-9][0-9]*$ ]] || die "CXR_BENCH_REPS must be a positive number, not '$reps'"
[[ $synth_n =~ ^[0-9]+$ ]] || die "CXR_BENCH_SYNTH_N must be a number, not '$synth_n'"
[[ $synth_lines =~ ^[1-9][0-9]*$ ]] || die "CXR_BENCH_SYNTH_LINES must be a positive number"
[[ $cold == 0 || $cold == 1 ]] || die "CXR_BENCH_COLD must be 0 or 1, not '$cold'"
if [[ $cold == 1 && ! -w /proc/sys/vm/drop_caches ]]; then
    die "CXR_BENCH_COLD=1 needs root, to write /proc/sys/vm/drop_caches"
fi
for set_name in $lists; do
    case $set_name in
        kernel | kernel+fs | all) ;;
        *) die "unknown list '$set_name' in CXR_BENCH_LISTS (kernel, kernel+fs, all)" ;;
    esac
done
for tool in $peers; do
    case $tool in
        cat | wc | mkid | cscope) ;;
        *) die "unknown peer '$tool' in CXR_BENCH_PEERS (cat, wc, mkid, cscope)" ;;
    esac
done

as_root() {
    if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi
}

# --- tools and corpus ---------------------------------------------------------

missing=()
need() { # command package
    command -v "$1" > /dev/null 2>&1 || missing+=("$2")
}
[[ -x /usr/bin/time ]] || missing+=(time)
need python3 python3
need xz xz-utils
[[ -n $lists && ! -f $corpus_tarball ]] && missing+=("$corpus_package")
[[ " $peers " == *" mkid "* ]] && need mkid id-utils
[[ " $peers " == *" cscope "* ]] && need cscope cscope
if [[ -z ${CXR_BENCH_CXR:-} ]]; then
    need cmake cmake
    need make make
    need c++ g++
fi
if ((${#missing[@]})); then
    note "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > /dev/null
fi

if [[ -n $lists ]]; then
    # The stamp records which tarball the tree came from, so a newer package
    # is unpacked again and a half-finished unpack is never used.
    stamp_want=$(stat -c '%s %Y' "$corpus_tarball")
    if [[ ! -d $tree || "$(cat "$cache/.unpacked" 2> /dev/null)" != "$stamp_want" ]]; then
        note "unpacking $corpus_tarball into $cache"
        as_root mkdir -p "$cache"
        as_root rm -rf "$tree" "$cache/unpack.tmp" "$cache/.unpacked"
        as_root mkdir -p "$cache/unpack.tmp"
        as_root tar -xJf "$corpus_tarball" -C "$cache/unpack.tmp"
        as_root mv "$cache/unpack.tmp/linux-source-6.1" "$tree"
        as_root rmdir "$cache/unpack.tmp"
        echo "$stamp_want" | as_root tee "$cache/.unpacked" > /dev/null
    fi
fi

# --- cxr ----------------------------------------------------------------------

mkdir -p "$cache"

if [[ -n ${CXR_BENCH_CXR:-} ]]; then
    cxr=$(command -v "$CXR_BENCH_CXR") || die "CXR_BENCH_CXR=$CXR_BENCH_CXR is not an executable"
    cxr=$(realpath "$cxr")  # the runs start in the tree's folder, where a relative path fails
    note "timing $cxr (no build)"
else
    note "building cxr (Release) in $build"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > "$cache/build.log" 2>&1 ||
        { tail -30 "$cache/build.log" >&2; die "cmake configure failed (log: $cache/build.log)"; }
    cmake --build "$build" --parallel "$(nproc)" >> "$cache/build.log" 2>&1 ||
        { tail -30 "$cache/build.log" >&2; die "cmake build failed (log: $cache/build.log)"; }
    cxr=$build/cxr
    if [[ ! -x $cxr ]]; then
        cxr=$(find "$build" -name cxr -type f -perm -u+x | head -1)
        [[ -n $cxr ]] || die "no cxr executable under $build"
    fi
fi

# One cxr process takes the whole list as its arguments: 55,427 names need
# about 2.4 MB, and the kernel allows a quarter of the stack limit for them.
stack=$(ulimit -s)
if [[ $stack != unlimited ]] && ((stack < 65536)); then
    ulimit -S -s 65536 2> /dev/null || ulimit -s 65536 ||
        die "cannot raise the stack limit to 64 MiB (ARG_MAX too small for the whole tree)"
fi

# --- scratch space and results -------------------------------------------------

work=$(mktemp -d "$cache/run.XXXXXX")
cleanup() {
    if [[ -n ${CXR_BENCH_KEEP:-} ]]; then
        note "scratch kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
mkdir -p "$work/lists" "$work/out" "$work/tmp"
results=$work/results.tsv
: > "$results"
record() { # fields...
    local IFS=$'\t'
    printf '%s\n' "$*" >> "$results"
}

record machine cpu "$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')"
record machine nproc "$(nproc)"
record machine memory "$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
record machine system "$(uname -sr), $(. /etc/os-release && echo "$PRETTY_NAME")"
if [[ -n ${CXR_BENCH_CXR:-} ]]; then
    record machine cxr "$cxr (given; not built from this work tree)"
else
    record machine cxr "$cxr ($(git -C "$repo" rev-parse --short HEAD 2> /dev/null || echo 'no commit')$(
        git -C "$repo" diff --quiet HEAD -- 2> /dev/null || echo ', work tree differs'))"
fi
if [[ -n $lists ]]; then
    record machine corpus "$corpus_package $(dpkg-query -W -f '${Version}' "$corpus_package" 2> /dev/null || echo '?')"
fi
record machine reps "$reps, round-robin: cxr ${peers}"
record machine date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record machine "page cache" "$([[ $cold == 1 ]] && echo 'emptied before every run' || echo 'warm')"

# Seconds from the clock reading $1 ($EPOCHREALTIME) to now, in the printf format $2.
seconds_since() {
    awk -v a="$1" -v b="$EPOCHREALTIME" -v format="$2" 'BEGIN { printf format, b - a }'
}

# What memory new to a process costs on this machine: the wall time of writing 1 GiB to a new
# file in the cache folder, first after some idle seconds, then once more right after the
# first file is deleted, when its pages have just been freed. A virtual machine that hands
# free memory back to its host pays for it again on the next use, and such memory, for its
# tables and for its listing's file, is a good part of a whole-tree run of cxr.
probe_fresh_memory() {
    local idle reused
    # Prints the seconds that writing 1 GiB to a new file takes, and deletes the file.
    write_gib() {
        local probe=$work/tmp/probe t0=$EPOCHREALTIME
        dd if=/dev/zero of="$probe" bs=128k count=8192 status=none
        seconds_since "$t0" %.2f
        rm -f "$probe"
    }
    sync
    sleep 6
    idle=$(write_gib)
    reused=$(write_gib)
    sync
    record machine "1 GiB write" "$idle s after 6 idle s, $reused s right after the same was freed"
}

# Runs a command under GNU time and records wall time (microsecond clock), peak RSS, exit
# status and the CPU seconds spent in the program and in the kernel for it, in timed_wall,
# timed_rss (KiB), timed_status, timed_user and timed_sys.
# Usage: timed STDOUT_FILE -- COMMAND...
#
# Every run starts with nothing left to write back: the listings and indexes of earlier runs
# (a gigabyte each on the whole tree) would otherwise be flushed while this one runs, and the
# kernel then throttles this run's writes for them. A page cache warm for reading is kept,
# unless CXR_BENCH_COLD=1 asks for every run to start with an empty one.
timed() {
    local stdout_file=$1 status=0 t0 wall rss user sys
    shift 2
    sync
    if [[ $cold == 1 ]]; then
        echo 3 > /proc/sys/vm/drop_caches
    fi
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M %U %S' -o "$work/time.txt" "$@" > "$stdout_file" 2> "$work/stderr.txt" || status=$?
    wall=$(seconds_since "$t0" %.6f)
    read -r rss user sys < <(tail -1 "$work/time.txt")
    [[ $rss =~ ^[0-9]+$ ]] || rss=0
    [[ $user =~ ^[0-9.]+$ ]] || user=0
    [[ $sys =~ ^[0-9.]+$ ]] || sys=0
    timed_wall=$wall timed_rss=$rss timed_status=$status timed_user=$user timed_sys=$sys
}

file_size() { stat -c %s "$1" 2> /dev/null || echo 0; }

probe_fresh_memory

# --- the tree -----------------------------------------------------------------

if [[ -n $lists ]]; then
    cd "$tree"
fi
for set_name in $lists; do
    case $set_name in
        kernel) dirs=(kernel) ;;
        kernel+fs) dirs=(kernel fs) ;;
        all) dirs=(.) ;;
    esac
    list=$work/lists/$set_name.txt
    # -xtype f keeps the few symlinks to sources, as a shell glob would.
    find "${dirs[@]}" -xtype f \( -name '*.c' -o -name '*.h' \) | sed 's|^\./||' | sort > "$list"
    files=$(wc -l < "$list")
    bytes=$(tr '\n' '\0' < "$list" | xargs -0 stat -L -c %s | awk '{ s += $1 } END { print s + 0 }')
    # Reading everything once also warms the page cache for the timed runs.
    lines=$(tr '\n' '\0' < "$list" | xargs -0 cat | wc -l)
    record list "$set_name" "$files" "$bytes" "$lines"
    note "$set_name: $files files, $bytes bytes, $lines lines"

    mapfile -t args < "$list"
    reference=$work/out/$set_name.lst
    candidate=$work/out/$set_name.new
    # Whether every run's listing is the first's; with one run there is nothing to compare.
    same=yes
    ((reps < 2)) && same=unchecked
    for ((rep = 1; rep <= reps; rep++)); do
        for tool in cxr $peers; do
            case $tool in
                cxr)
                    out=$reference
                    ((rep > 1)) && out=$candidate
                    rm -f "$out"
                    timed "$out" -- "$cxr" "${args[@]}"
                    outsize=$(file_size "$out")
                    if ((rep == 1)); then
                        record stderr "$set_name" "$(wc -l < "$work/stderr.txt")"
                        cp "$work/stderr.txt" "$work/out/$set_name.stderr"
                    else
                        cmp -s "$reference" "$candidate" || same=no
                        rm -f "$candidate"
                    fi
                    ;;
                cat)
                    timed /dev/null -- cat "${args[@]}"
                    outsize=0
                    ;;
                wc)
                    timed /dev/null -- wc -l "${args[@]}"
                    outsize=0
                    ;;
                mkid)
                    rm -f "$work/tmp/ID"
                    timed /dev/null -- mkid -o "$work/tmp/ID" "${args[@]}"
                    outsize=$(file_size "$work/tmp/ID")
                    rm -f "$work/tmp/ID"
                    ;;
                cscope)
                    # A fresh cscope.out each time: cscope would otherwise
                    # only update the old one.
                    rm -f "$work/tmp/cscope.out"
                    timed /dev/null -- env TMPDIR="$work/tmp" \
                        cscope -b -k -i "$list" -f "$work/tmp/cscope.out"
                    outsize=$(file_size "$work/tmp/cscope.out")
                    rm -f "$work/tmp/cscope.out"
                    ;;
            esac
            record run "$set_name" "$tool" "$rep" "$timed_wall" "$timed_rss" "$outsize" "$timed_status" \
                "$timed_user" "$timed_sys"
            note "$set_name $tool run $rep: $timed_wall s, $timed_rss KiB, exit $timed_status"
        done
    done
    record same "$set_name" "$same"
    read -r numbers names rows malformed < <(awk -f "$bench_dir/count_numbers.awk" "$reference")
    record numbers "$set_name" "$numbers" "$names" "$rows" "$malformed"
    note "$set_name listing: $numbers line numbers, $names names, $rows rows"
    rm -f "$reference"
done

# --- scaling on a generated tree ----------------------------------------------

if ((synth_n > 0)); then
    synth=$work/synth
    note "generating $((4 * synth_n)) files of $synth_lines lines"
    python3 "$bench_dir/make_synthetic.py" "$synth" "$((4 * synth_n))" "$synth_lines"
    cd "$synth"
    all_files=(src/*.c)
    cat "${all_files[@]}" > /dev/null
    for ((rep = 1; rep <= reps; rep++)); do
        for n in "$synth_n" "$((2 * synth_n))" "$((4 * synth_n))"; do
            timed "$work/out/synth.lst" -- "$cxr" "${all_files[@]:0:n}"
            record synth "$n" "$rep" "$timed_wall" "$timed_rss" "$(file_size "$work/out/synth.lst")" "$timed_status"
            note "synthetic $n files run $rep: $timed_wall s, $timed_rss KiB, exit $timed_status"
        done
    done
    rm -f "$work/out/synth.lst"
    cd /
fi

# --- the table ----------------------------------------------------------------

[[ -n ${CXR_BENCH_RESULTS:-} ]] && cp "$results" "$CXR_BENCH_RESULTS"
echo
python3 "$bench_dir/report.py" "$results"

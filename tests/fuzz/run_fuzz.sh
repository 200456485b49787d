#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it for a bounded time on a copy of the seed
# corpus. Exits nonzero when the build fails or the fuzzer finds a crash, a sanitizer error or a
# broken listing property; the input that did it is left in the build folder as crash-*.
#
# Usage: tests/fuzz/run_fuzz.sh [build folder] [seconds]
#   build folder  default build-fuzz, relative to the source tree's top
#   seconds       default 60
# Environment: CXR_FUZZ_JOBS  parallel fuzzing jobs (default 1)
#              CXX            the clang++ to use (default clang++)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${CXR_FUZZ_JOBS:-1}
case $build in /*) ;; *) build=$top/$build ;; esac

mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DCXR_FUZZ=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target cxr_fuzz -j "$(( jobs > 2 ? jobs : 2 ))"

# libFuzzer adds what it finds to the corpus folder, so it works on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top"/tests/fuzz/corpus/* "$work"/

cd "$build"
rm -f crash-* leak-* timeout-* oom-* fuzz-*.log
options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
         -close_fd_mask=2 -print_final_stats=1)
status=0
if [ "$jobs" -gt 1 ]; then
  # -jobs runs until each job has stopped once; every job has its own time limit.
  ./cxr_fuzz "${options[@]}" -jobs="$jobs" -workers="$jobs" "$work" || status=$?
  tail -n 30 fuzz-*.log || true
else
  ./cxr_fuzz "${options[@]}" "$work" || status=$?
fi

found=$(ls crash-* leak-* timeout-* oom-* 2>/dev/null || true)
if [ "$status" -ne 0 ] || [ -n "$found" ]; then
  echo "fuzzing failed (status $status); reproducers in $build:" $found >&2
  exit 1
fi
echo "fuzzing passed: $seconds s, corpus of $(ls "$work" | wc -l) inputs"

#!/usr/bin/env python3
"""Prints the table of a bench/run.sh run from its results file.

    report.py RESULTS

RESULTS holds tab-separated records written by run.sh:
  machine  KEY  VALUE
  list     SET  FILES  BYTES  LINES
  run      SET  TOOL  REP  WALL_S  RSS_KIB  OUT_BYTES  EXIT  [USER_S  SYS_S]
  numbers  SET  NUMBERS  NAMES  ROWS  MALFORMED
  stderr   SET  LINES
  same     SET  yes|no|unchecked
  synth    FILES  REP  WALL_S  RSS_KIB  OUT_BYTES  EXIT
Every figure printed is computed here from those records; ratios use the
medians of the same run. A run that exited with a non-zero status, a listing
that differed between runs or held malformed lines makes the whole run invalid:
the table is still printed, but no target is called met, and the exit status
is 1.
"""

import statistics
import sys
from collections import OrderedDict, defaultdict

# Targets of the whole-tree run.
MAX_VS_CSCOPE = 0.15
MAX_VS_CAT = 3.0
MAX_PER_MB_GROWTH = 1.3
MAX_RSS_PER_NUMBER = 20.0
MAX_RSS_BYTES = 1.5e9
MAX_SYNTH_4N = 4.4

WHOLE_TREE = "all"
SMALL_LIST = "kernel"
TOOLS = ["cxr", "cat", "wc", "mkid", "cscope"]


def read(path):
    machine = OrderedDict()
    lists = OrderedDict()
    # (set, tool) -> [(wall, rss_kib, out, exit, user, sys)]; CPU times are None when not recorded
    runs = defaultdict(list)
    numbers = {}
    stderr_lines = {}
    same = {}
    synth = defaultdict(list)  # files -> [(wall, rss_kib, out, exit)]
    with open(path, encoding="utf-8") as f:
        for raw in f:
            rec = raw.rstrip("\n").split("\t")
            kind = rec[0]
            if kind == "machine":
                machine[rec[1]] = rec[2]
            elif kind == "list":
                lists[rec[1]] = (int(rec[2]), int(rec[3]), int(rec[4]))
            elif kind == "run":
                cpu = (float(rec[8]), float(rec[9])) if len(rec) >= 10 else (None, None)
                runs[(rec[1], rec[2])].append(
                    (float(rec[4]), int(rec[5]), int(rec[6]), int(rec[7])) + cpu)
            elif kind == "numbers":
                numbers[rec[1]] = tuple(int(x) for x in rec[2:6])
            elif kind == "stderr":
                stderr_lines[rec[1]] = int(rec[2])
            elif kind == "same":
                same[rec[1]] = rec[2]
            elif kind == "synth":
                synth[int(rec[1])].append(
                    (float(rec[3]), int(rec[4]), int(rec[5]), int(rec[6])))
    return machine, lists, runs, numbers, stderr_lines, same, synth


def median(samples, field=0):
    """Median of one field of the samples (wall time by default); None when none recorded it."""
    values = [s[field] for s in samples if s[field] is not None]
    return statistics.median(values) if values else None


def mib(kib):
    return kib / 1024.0


def fmt_seconds(x):
    return "-" if x is None else f"{x:.2f}"


def fmt_ratio(x):
    return "-" if x is None else f"{x:.3f}"


def main():
    if len(sys.argv) != 2:
        print("usage: report.py RESULTS", file=sys.stderr)
        return 2
    machine, lists, runs, numbers, stderr_lines, same, synth = read(sys.argv[1])
    out = []
    w = out.append

    w("cxr benchmark")
    for key, value in machine.items():
        w(f"  {key + ':':<10} {value}")
    w("")

    header = (f"{'list':<10} {'tool':<7} {'runs':>4} {'median s':>9} {'min s':>8} {'max s':>8}"
              f" {'user s':>7} {'sys s':>6} {'peak RSS MiB':>12} {'output MB':>10} {'cxr/tool':>9}"
              f" {'fails':>5}")
    w(header)
    w("-" * len(header))
    cxr_median = {}
    for set_name in lists:
        base = runs.get((set_name, "cxr"))
        if base:
            cxr_median[set_name] = median(base)
        for tool in TOOLS:
            samples = runs.get((set_name, tool))
            if not samples:
                continue
            walls = [s[0] for s in samples]
            med = statistics.median(walls)
            ratio = None
            if tool != "cxr" and set_name in cxr_median and med > 0:
                ratio = cxr_median[set_name] / med
            fails = sum(1 for s in samples if s[3] != 0)
            rss = max(s[1] for s in samples)
            outsize = max(s[2] for s in samples)
            outcol = f"{outsize / 1e6:10.1f}" if tool in ("cxr", "mkid", "cscope") else f"{'-':>10}"
            w(f"{set_name:<10} {tool:<7} {len(samples):>4} {med:9.3f} {min(walls):8.3f}"
              f" {max(walls):8.3f} {fmt_seconds(median(samples, 4)):>7}"
              f" {fmt_seconds(median(samples, 5)):>6} {mib(rss):12.1f} {outcol}"
              f" {fmt_ratio(ratio):>9} {fails:>5}")
    w("  (user s, sys s: median CPU seconds in the program and in the kernel on its behalf)")
    w("")

    header = (f"{'list':<10} {'files':>7} {'input MB':>9} {'lines':>10} {'cxr ms/MB':>10}"
              f" {'line numbers':>13} {'names':>10} {'RSS B/number':>13} {'stderr':>7}"
              f" {'same':>5}")
    w(header)
    w("-" * len(header))
    per_mb = {}
    rss_per_number = {}
    for set_name, (files, size, lines) in lists.items():
        mb = size / 1e6
        cxr = runs.get((set_name, "cxr"))
        ms_per_mb = None
        if cxr and mb > 0:
            ms_per_mb = 1000.0 * median(cxr) / mb
            per_mb[set_name] = ms_per_mb
        count = numbers.get(set_name)
        bpn = None
        if cxr and count and count[0] > 0:
            bpn = max(s[1] for s in cxr) * 1024.0 / count[0]
            rss_per_number[set_name] = bpn
        shown_same = same.get(set_name, "unchecked").replace("unchecked", "-")
        w(f"{set_name:<10} {files:>7} {mb:9.1f} {lines:>10}"
          f" {'-' if ms_per_mb is None else f'{ms_per_mb:.3f}':>10}"
          f" {'-' if not count else count[0]:>13} {'-' if not count else count[1]:>10}"
          f" {'-' if bpn is None else f'{bpn:.2f}':>13}"
          f" {stderr_lines.get(set_name, '-'):>7} {shown_same:>5}")
    w("  (RSS B/number: peak RSS in bytes per line number counted in the listing;"
      " same: listing identical in every run, - with one run)")
    w("")

    synth_ratio = {}
    if synth:
        sizes = sorted(synth)
        smallest = sizes[0]
        w(f"{'synthetic':<10} {'files':>7} {'runs':>4} {'median s':>9} {'min s':>8}"
          f" {'max s':>8} {'peak RSS MiB':>12} {'t/t(N)':>7}")
        w("-" * 72)
        base = median(synth[smallest])
        for n in sizes:
            samples = synth[n]
            med = median(samples)
            walls = [s[0] for s in samples]
            ratio = med / base if base > 0 else None
            synth_ratio[n // smallest] = ratio
            label = "N" if n == smallest else f"{n // smallest}N"
            w(f"{label:<10} {n:>7} {len(samples):>4} {med:9.3f} {min(walls):8.3f}"
              f" {max(walls):8.3f} {mib(max(s[1] for s in samples)):12.1f}"
              f" {fmt_ratio(ratio):>7}")
        w("")

    every_run = [(f"{a}/{b}", v) for (a, b), v in runs.items()]
    every_run += [(f"synthetic/{n}", v) for n, v in synth.items()]
    problems = [f"{name}: {failed} of {len(v)} runs exited non-zero" for name, v in every_run
                if (failed := sum(1 for s in v if s[3] != 0))]
    problems += [f"{a}: the listing differed between runs" for a, v in same.items() if v == "no"]
    problems += [f"{a}: {count[3]} malformed lines in the listing"
                 for a, count in numbers.items() if count[3]]

    w("targets (whole tree unless noted)")

    def verdict(value, limit, text, unit=""):
        if value is None:
            w(f"  {text:<46} {'n/a':>10}  limit {limit}{unit}  not measured")
            return
        ok = value <= limit
        outcome = "INVALID RUN" if problems else "met" if ok else "NOT MET"
        w(f"  {text:<46} {value:10.3f}  limit {limit}{unit}  {outcome}")

    whole = WHOLE_TREE in lists
    c = cxr_median.get(WHOLE_TREE)

    def peer_ratio(tool):
        samples = runs.get((WHOLE_TREE, tool))
        if c is None or not samples or median(samples) <= 0:
            return None
        return c / median(samples)

    verdict(peer_ratio("cscope"), MAX_VS_CSCOPE, "wall(cxr) / wall(cscope -b -k)")
    verdict(peer_ratio("cat"), MAX_VS_CAT, "wall(cxr) / wall(cat)")
    growth = None
    if whole and WHOLE_TREE in per_mb and SMALL_LIST in per_mb:
        growth = per_mb[WHOLE_TREE] / per_mb[SMALL_LIST]
    verdict(growth, MAX_PER_MB_GROWTH, "time per MB: whole tree / kernel/")
    verdict(rss_per_number.get(WHOLE_TREE), MAX_RSS_PER_NUMBER,
            "peak RSS bytes per line number", " B")
    rss_whole = None
    if (WHOLE_TREE, "cxr") in runs:
        rss_whole = max(s[1] for s in runs[(WHOLE_TREE, "cxr")]) * 1024.0 / 1e9
    verdict(rss_whole, MAX_RSS_BYTES / 1e9, "peak RSS in GB (10^9 bytes)", " GB")
    verdict(synth_ratio.get(4), MAX_SYNTH_4N, "synthetic t(4N) / t(N)")
    if synth_ratio.get(2) is not None:
        w(f"  {'synthetic t(2N) / t(N) (near 2 expected)':<46} {synth_ratio[2]:10.3f}")

    if problems:
        w("")
        w("invalid run, no target is met:")
        for problem in problems:
            w(f"  {problem}")
    print("\n".join(out))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# cvpmBench.sh CVPM SHARE_DIR [ROUNDS] [FILE COUNTS...]
# For each file count (default 10000 and 50000) builds one archive of files of about
# 4.4 KB of text each and measures, in one interleaved run of ROUNDS rounds (default 5;
# 3 for counts above 20000 unless ROUNDS is given):
#   - `cvpm --file install` below a fresh prefix, beside what an install costs at the
#     least by design: unpacking the archive twice with tar (once to read its
#     package.yml, once to install it) and copying its files tree with cp -a;
#   - `cvpm uninstall` of that package, beside `rm -rf` of the same tree copied by cp -a.
# Every timed step starts after a sync, so that none is charged with what an earlier
# one left to write. Prints each round, the medians, the median of the round-by-round
# ratios, and the peak resident memory of each command (GNU time's %M).
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: cvpmBench.sh CVPM SHARE_DIR [ROUNDS] [FILE COUNTS...]" >&2; exit 1; }
cvpm=$(realpath -- "$1")
share=$(realpath -- "$2")
rounds="${3:-}"
shift $(($# < 3 ? $# : 3))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 50000)
[ -x /usr/bin/time ] || { echo "cvpmBench.sh: GNU time (/usr/bin/time) is needed for peak memory" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvpm-bench-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

mkdir -p "$work/config"
cat >"$work/config/pkg.yml" <<YAML
database: /var/lib/cvpm/packages.db
shareDir: '${share//\'/\'\'}'
pkgRepoUrl: http://127.0.0.1:9/
pkgRepoCachePath: '${work//\'/\'\'}/cache'
YAML

now() { date +%s.%N; }

# run NAME COMMAND...: runs the command after a sync; appends "NAME seconds KiB" to the
# round's record.
run() {
    local name=$1 start end
    shift
    sync
    start=$(now)
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    end=$(now)
    echo "$name $(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$start" "$end") $(tail -n 1 "$work/rss")" >>"$work/record"
}

# The two unpackings and the copy, timed as one step: three commands, one peak.
floor_install=(bash -c 'mkdir -p "$2/t1" "$2/t2" "$2/copy" && tar -xjf "$1" -C "$2/t1" && tar -xjf "$1" -C "$2/t2" &&
                        cp -a "$2/t2/files/." "$2/copy/"' floor)

for count in "${counts[@]}"; do
    n=${rounds:-$((count > 20000 ? 3 : 5))}
    # The archive: 100 files per directory, text of 4,000 to 4,800 bytes each.
    rm -rf "$work/staging"
    mkdir -p "$work/staging/files/usr/share/bench"
    cat >"$work/staging/package.yml" <<YAML
name: bench
os: linux
version: "1.0"
arch: x64
YAML
    # Lines that differ in their numbers and one word of sixteen: bzip2 unpacks them at
    # about the pace of ordinary text, so that the unpacking doesn't hide the file work.
    python3 - "$work/staging/files/usr/share/bench" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 8))) for _ in range(16)]
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = rng.randint(4000, 4800)
    text = "".join("file %05d line %03d of the cvpm benchmark, %s\n" % (i, j, rng.choice(words))
                   for j in range(size // 40 + 1))
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(text[:size])
PY
    archive="$work/bench-1.0-x64.cvpm.tar.bz2"
    tar -cjf "$archive" -C "$work/staging" .
    mb=$(du -sm --apparent-size "$work/staging/files" | cut -f1)
    rm -rf "$work/staging"
    echo "== $count files, $mb MB, archive $(du -m "$archive" | cut -f1) MB, $n rounds"

    : >"$work/all"
    for round in $(seq "$n"); do
        rm -rf "$work/prefix" "$work/floor"
        : >"$work/record"
        # Alternate which side goes first, so that neither always meets a warmer cache.
        if [ $((round % 2)) -eq 1 ]; then
            run cvpm-install "$cvpm" --config "$work/config" --prefix "$work/prefix" --file install "$archive"
            run floor-install "${floor_install[@]}" "$archive" "$work/floor"
        else
            run floor-install "${floor_install[@]}" "$archive" "$work/floor"
            run cvpm-install "$cvpm" --config "$work/config" --prefix "$work/prefix" --file install "$archive"
        fi
        rm -rf "$work/floor/t1" "$work/floor/t2"
        if [ $((round % 2)) -eq 1 ]; then
            run cvpm-uninstall "$cvpm" --config "$work/config" --prefix "$work/prefix" uninstall bench
            run rm-rf rm -rf "$work/floor/copy"
        else
            run rm-rf rm -rf "$work/floor/copy"
            run cvpm-uninstall "$cvpm" --config "$work/config" --prefix "$work/prefix" uninstall bench
        fi
        sed "s/^/$round /" "$work/record" >>"$work/all"
    done
    python3 - "$work/all" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    round_, name, seconds, kib = line.split()
    rows.setdefault(name, {})[int(round_)] = (float(seconds), int(kib))
for round_ in sorted(rows["cvpm-install"]):
    print(f"round {round_}: " + ", ".join(f"{name} {rows[name][round_][0]:.3f} s" for name in rows))
def report(label, ours, theirs, target):
    a, b = rows[ours], rows[theirs]
    ratio = statistics.median(a[r][0] / b[r][0] for r in a)
    print(f"{label}: cvpm {statistics.median(v[0] for v in a.values()):.3f} s, "
          f"{theirs} {statistics.median(v[0] for v in b.values()):.3f} s, "
          f"median ratio {ratio:.2f} (target <= {target}); peak memory cvpm "
          f"{max(v[1] for v in a.values()) / 1024:.1f} MiB, {theirs} {max(v[1] for v in b.values()) / 1024:.1f} MiB")
report("install (against tar -xjf twice + cp -a)", "cvpm-install", "floor-install", "1.15")
report("uninstall (against rm -rf)", "cvpm-uninstall", "rm-rf", "1.1")
PY
done

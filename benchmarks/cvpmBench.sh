#!/usr/bin/env bash
# cvpmBench.sh CVPM SHARE_DIR [FILES] [ROUNDS]
# Installs one archive of FILES small files (default 10000) with `cvpm --file install`
# below a fresh prefix, beside what that costs at the least by design: unpacking the
# archive twice with tar (once to read its package.yml, once to install it) and copying
# its files tree with cp -a. Prints each round and the ratio of the medians.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: cvpmBench.sh CVPM SHARE_DIR [FILES] [ROUNDS]" >&2; exit 1; }
cvpm=$(realpath -- "$1")
share=$(realpath -- "$2")
files="${3:-10000}"
rounds="${4:-5}"

work=$(mktemp -d "${TMPDIR:-/tmp}/cvpm-bench-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# The archive: 100 files per directory, a few dozen bytes each.
mkdir -p "$work/staging/files/usr/share/bench"
cat >"$work/staging/package.yml" <<YAML
name: bench
os: linux
version: "1.0"
arch: x64
YAML
python3 - "$work/staging/files/usr/share/bench" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write("file %d of the cvpm benchmark\n" % i)
PY
archive="$work/bench-1.0-x64.cvpm.tar.bz2"
tar -cjf "$archive" -C "$work/staging" .

mkdir -p "$work/config"
cat >"$work/config/pkg.yml" <<YAML
database: /var/lib/cvpm/packages.db
shareDir: '${share//\'/\'\'}'
pkgRepoUrl: http://127.0.0.1:9/
pkgRepoCachePath: '${work//\'/\'\'}/cache'
YAML

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

cvpm_times=()
base_times=()
for round in $(seq "$rounds"); do
    rm -rf "$work/prefix" "$work/t1" "$work/t2" "$work/copy"
    sync
    start=$(now)
    "$cvpm" --config "$work/config" --prefix "$work/prefix" --file install "$archive" >/dev/null 2>"$work/cvpm.err" ||
        { cat "$work/cvpm.err" >&2; exit 1; }
    end=$(now)
    cvpm_time=$(elapsed "$start" "$end")

    sync
    start=$(now)
    mkdir -p "$work/t1" "$work/t2" "$work/copy"
    tar -xjf "$archive" -C "$work/t1"
    tar -xjf "$archive" -C "$work/t2"
    cp -a "$work/t2/files/." "$work/copy/"
    end=$(now)
    base_time=$(elapsed "$start" "$end")

    cvpm_times+=("$cvpm_time")
    base_times+=("$base_time")
    printf 'round %d: cvpm --file install %ss, tar -xjf twice + cp -a %ss\n' "$round" "$cvpm_time" "$base_time"
done

python3 - "${cvpm_times[*]}" "${base_times[*]}" "$files" <<'PY'
import statistics, sys
cvpm = [float(x) for x in sys.argv[1].split()]
base = [float(x) for x in sys.argv[2].split()]
c, b = statistics.median(cvpm), statistics.median(base)
print(f"{sys.argv[3]} files, median: cvpm {c:.3f}s, tar twice + cp -a {b:.3f}s, ratio {c / b:.2f} (target <= 1.5)")
PY

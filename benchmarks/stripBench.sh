#!/usr/bin/env bash
# stripBench.sh [ROUNDS] [FILE COUNT] STRIP_SCRIPT...
# What strip-debug-from-package costs on a staging tree beside what tar costs to read
# and pack the same tree (tar -cf into a file). Two trees of FILE COUNT files (default
# 10000) of 200 to 4,000 bytes, 100 to a directory, some with blanks, newlines or a
# leading dash in their names: one without any ELF file, one in which 1 file in 100 is
# a small program with debug data. Each script given (for instance the one of today
# and an earlier one, to compare) and tar are run in ROUNDS rounds (default 5), both
# bare and under `fakeroot -u` as cv-build runs them, in an order that alternates from
# round to round. Prints each round, the medians and the median of the round-by-round
# ratios script/tar.
set -euo pipefail

rounds=5
count=10000
[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] && { rounds=$1; shift; }
[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] && { count=$1; shift; }
[ $# -ge 1 ] || { echo "usage: stripBench.sh [ROUNDS] [FILE COUNT] STRIP_SCRIPT..." >&2; exit 1; }
scripts=()
for script in "$@"; do
    scripts+=("$(realpath -- "$script")")
done
command -v fakeroot >/dev/null || { echo "stripBench.sh: fakeroot is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/strip-bench-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

printf 'int main(void) { return 0; }\n' >"$work/prog.c"
cc -g -O0 -o "$work/prog" "$work/prog.c"

# make_tree DIR ELF_EVERY: the staging tree, a program in place of every ELF_EVERY-th
# file (0: none).
make_tree() {
    python3 - "$1" "$count" "$2" "$work/prog" <<'PY'
import os, random, shutil, sys
root, count, every, prog = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(11)
files = os.path.join(root, "files", "usr", "share", "bench")
os.makedirs(files)
with open(os.path.join(root, "package.yml"), "w") as f:
    f.write('name: bench\nos: linux\nversion: "1.0"\narch: x64\n')
names = ["f%05d.txt", "with blank %05d", "-dash%05d", "new\nline%05d"]
for i in range(count):
    d = os.path.join(files, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    path = os.path.join(d, names[i % 7 if i % 7 < 4 else 0] % i)
    if every and i % every == every - 1:
        shutil.copyfile(prog, path)
        os.chmod(path, 0o755)
    else:
        with open(path, "wb") as f:
            f.write(bytes(rng.choice(b"abcdefghij \n") for _ in range(rng.randint(200, 4000))))
PY
}

now() { date +%s.%N; }

# run NAME COMMAND...: appends "NAME seconds" to the round's record.
run() {
    local name=$1 start end
    shift
    sync
    start=$(now)
    "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    end=$(now)
    echo "$name $(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$start" "$end")" >>"$work/record"
}

for tree in no-elf one-in-100-elf; do
    rm -rf "$work/tree"
    make_tree "$work/tree" "$([ "$tree" = no-elf ] && echo 0 || echo 100)"
    echo "== $tree: $count files, $(du -sm --apparent-size "$work/tree" | cut -f1) MB, $rounds rounds"
    : >"$work/all"
    for round in $(seq "$rounds"); do
        : >"$work/record"
        steps=()
        for wrap in bare fakeroot; do
            steps+=("tar/$wrap")
            for i in "${!scripts[@]}"; do
                steps+=("script$i/$wrap")
            done
        done
        # Alternate the order, so that no step always meets a warmer cache.
        if [ $((round % 2)) -eq 0 ]; then
            mapfile -t steps < <(printf '%s\n' "${steps[@]}" | tac)
        fi
        for step in "${steps[@]}"; do
            wrapper=()
            [ "${step#*/}" = fakeroot ] && wrapper=(fakeroot -u)
            case "$step" in
                tar/*) run "$step" "${wrapper[@]}" tar -cf "$work/tree.tar" -C "$work/tree" . ;;
                *) index=${step%/*}; run "$step" "${wrapper[@]}" bash "${scripts[${index#script}]}" "$work/tree" ;;
            esac
            rm -f "$work/tree.tar"
        done
        sed "s/^/$round /" "$work/record" >>"$work/all"
    done
    python3 - "$work/all" "${scripts[@]}" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    round_, name, seconds = line.split()
    rows.setdefault(name, {})[int(round_)] = float(seconds)
for round_ in sorted(rows["tar/bare"]):
    print(f"round {round_}: " + ", ".join(f"{name} {rows[name][round_]:.3f} s" for name in sorted(rows)))
for i, script in enumerate(sys.argv[2:]):
    print(f"script{i} = {script}")
    for wrap in ("bare", "fakeroot"):
        ours, tar = rows[f"script{i}/{wrap}"], rows[f"tar/{wrap}"]
        ratio = statistics.median(ours[r] / tar[r] for r in ours)
        print(f"  {wrap}: script {statistics.median(ours.values()):.3f} s, tar {statistics.median(tar.values()):.3f} s, "
              f"median ratio script/tar {ratio:.2f}")
PY
done

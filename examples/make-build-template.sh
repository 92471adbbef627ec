#!/usr/bin/env bash
# make-build-template.sh TEMPLATE_DIR [PROGRAM...]
# Assembles a small build-filesystem template from this machine's own programs: bash,
# sh, coreutils, sed and grep (plus any PROGRAM given), each with the shared libraries
# ldd finds for it, laid out at the same paths as on the host, and a minimal /etc.
# cv-build's prepare-build-fs takes the resulting directory as its template.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: make-build-template.sh TEMPLATE_DIR [PROGRAM...]" >&2; exit 1; }
dest="$1"
shift
mkdir -p -- "$dest"
dest=$(cd -- "$dest" && pwd)

# Mirror the host's merged-/usr links so that every path the host uses works inside.
for top in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$top" ]; then
        target=$(readlink "/$top")
        mkdir -p -- "$dest/${target#/}"
        ln -sfn -- "$target" "$dest/$top"
    fi
done

programs=(bash sh sed grep "$@")
if command -v dpkg >/dev/null 2>&1; then
    while IFS= read -r path; do
        [ -f "$path" ] && [ -x "$path" ] && programs+=("$path")
    done < <(dpkg -L coreutils | grep -E '^/(usr/)?s?bin/')
else
    programs+=(cat chmod chown cp cut date dirname echo env head install ln ls mkdir mktemp mv \
        printf pwd readlink realpath rm rmdir sort tail tee test touch tr true false uname wc)
fi

copy_in() {
    local source="$1" target="$dest$1"
    [ -e "$target" ] && return 0
    mkdir -p -- "$(dirname -- "$target")"
    cp -L --preserve=mode -- "$source" "$target"
}

declare -A seen=()
paths=()
for program in "${programs[@]}"; do
    path=$(command -v -- "$program") || { echo "make-build-template.sh: no program '$program'" >&2; exit 1; }
    [ -n "${seen[$path]:-}" ] && continue
    seen[$path]=1
    paths+=("$path")
    copy_in "$path"
done
while IFS= read -r library; do
    [ -n "$library" ] && copy_in "$library"
done < <(ldd "${paths[@]}" 2>/dev/null |
    awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u)

mkdir -p -- "$dest/etc" "$dest/root" "$dest/tmp" "$dest/dev" "$dest/proc" "$dest/sys" "$dest/run"
chmod 1777 "$dest/tmp"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$dest/etc/passwd"
printf 'root:x:0:\n' >"$dest/etc/group"

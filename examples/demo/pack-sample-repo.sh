#!/usr/bin/env bash
# pack-sample-repo.sh REPO_DIR
# Packs the sample packages of examples/packages into a package repository laid out
# <os>/<name>/<version>/<name>-<version>-x64.cvpm.tar.bz2, each archive holding
# package.yml and the files tree that the package's build.sh would stage. It stands in
# for cv-build where no chroot can be used; the file trees are made here directly.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: pack-sample-repo.sh REPO_DIR" >&2; exit 1; }
sources=$(cd "$(dirname "$0")/../packages/os/corvane" && pwd)
repo="$1"
staging=$(mktemp -d)
trap 'rm -rf -- "$staging"' EXIT

# pack NAME VERSION: archives $staging/NAME (package.yml + files/) into the repository.
pack() {
    local name="$1" version="$2"
    local dir="$repo/corvane/$name/$version"
    mkdir -p -- "$dir"
    cp -- "$sources/$name/package.yml" "$staging/$name/package.yml"
    tar -cjf "$dir/$name-$version-x64.cvpm.tar.bz2" -C "$staging/$name" .
    echo "packed $name $version"
}

files="$staging/corvane-greeting/files"
install -d "$files/usr/share/corvane-greeting"
install -m 0644 "$sources/corvane-greeting/src/greeting.txt" "$files/usr/share/corvane-greeting/greeting.txt"
pack corvane-greeting 1.0

files="$staging/corvane-hello/files"
install -d "$files/usr/bin"
sed "s/@VERSION@/2.1/" "$sources/corvane-hello/src/corvane-hello.in" >"$files/usr/bin/corvane-hello"
chmod 0755 "$files/usr/bin/corvane-hello"
pack corvane-hello 2.1

files="$staging/corvane-motd/files"
install -d "$files/etc/motd.d"
{
    cat "$sources/corvane-motd/src/banner.txt"
    cat "$sources/corvane-greeting/src/greeting.txt"
} >"$files/etc/motd.d/corvane"
ln -s motd.d/corvane "$files/etc/motd.corvane"
pack corvane-motd 0.3

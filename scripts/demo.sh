#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, builds the sample packages
# with cv-build in a chroot build filesystem, serves the resulting repository on
# 127.0.0.1 with python3's http.server and shows cvpm installing from it below a prefix,
# listing, uninstalling and its operation log. Everything it makes lives in one
# temporary directory, removed on exit. Building in a chroot needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$here/build}"

# Refused before anything is installed or built: the chroot build needs root anyway.
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh builds packages in a chroot and must run as root" >&2
    exit 1
fi

bash "$here/scripts/setup.sh"
echo "==> Building into $build (output in $build/demo-build.log)"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mkdir -p -- "$build"
cmake --build "$build" -j "$(nproc)" >"$build/demo-build.log" 2>&1 || {
    tail -n 40 "$build/demo-build.log" >&2
    exit 1
}
cvpm="$build/cvpm/cvpm"
cv_build="$build/cv-build/cv-build"

work=$(mktemp -d "${TMPDIR:-/tmp}/cvpm-demo-XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf --one-file-system -- "$work"
}
trap cleanup EXIT

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Building the sample packages with cv-build --build-all"
bash "$here/examples/build-sample-repo.sh" "$cv_build" "$here/share" "$work/build"
mv -- "$work/build/repo" "$work/repo"
rm -rf --one-file-system -- "$work/build"
step "The repository cv-build filled"
(cd "$work/repo" && find . -type f | sort)

step "Serving the repository on 127.0.0.1"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/repo" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
done
echo "repository: http://127.0.0.1:$port/"

mkdir -p "$work/config"
cat >"$work/config/pkg.yml" <<YAML
database: /var/lib/cvpm/packages.db
shareDir: '${here//\'/\'\'}/share'
pkgRepoUrl: http://127.0.0.1:$port/
pkgRepoCachePath: '${work//\'/\'\'}/cache'
YAML
step "Configuration $work/config/pkg.yml"
cat "$work/config/pkg.yml"

export CVPM_CONFIG="$work/config"
root="$work/root"

step "Installing corvane-motd with its dependencies below $root (answering y)"
printf 'y\n' | show "$cvpm" --prefix "$root" install corvane-motd
echo

step "Installed packages"
show "$cvpm" --prefix "$root" list

step "Installed files"
(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print | sort)
show cat "$root/etc/motd.corvane"

step "Installing corvane-motd again: nothing to do"
show "$cvpm" --prefix "$root" install corvane-motd </dev/null

step "Uninstalling corvane-greeting and everything that needs it (answering y)"
printf 'y\n' | show "$cvpm" --prefix "$root" uninstall corvane-greeting
echo

step "Installed packages after the uninstall"
printf '$ %s\n' "$cvpm --prefix $root list"
left=$("$cvpm" --prefix "$root" list)
if [ -n "$left" ]; then echo "$left"; else echo "(none)"; fi
echo "files left below the prefix, besides the database and its logs:"
(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print | sort)

step "Operation logs"
logs="$root/var/lib/cvpm/packages.db.logs"
ls -l "$logs"
for log in "$logs"/*.log; do
    printf -- '--- %s\n' "$log"
    cat "$log"
done

step "Done"

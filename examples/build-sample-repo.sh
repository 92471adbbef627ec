#!/usr/bin/env bash
# build-sample-repo.sh CV_BUILD SHARE_DIR OUTPUT_DIR
# Builds the sample packages into a repository with cv-build, as the distribution's
# maintainers would: OUTPUT_DIR receives a configuration directory (pkg.yml, and the
# sample build.yml), a copy of the package sources, a build-filesystem template made
# from this machine's programs, and the repository "repo". Needs root (chroot, mounts).
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: build-sample-repo.sh CV_BUILD SHARE_DIR OUTPUT_DIR" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
cv_build=$(realpath -- "$1")
share_dir=$(realpath -- "$2")
output="$3"

mkdir -p -- "$output/config"
cd -- "$output"
cat >config/pkg.yml <<YAML
database: /var/lib/cvpm/packages.db
shareDir: '${share_dir//\'/\'\'}'
pkgRepoUrl: http://127.0.0.1/
pkgRepoCachePath: cache
YAML
cp -- "$here/build.yml" config/build.yml
rm -rf packages build-template
cp -a -- "$here/packages" packages
"$here/make-build-template.sh" build-template
"$cv_build" --config config --build-all

#!/bin/bash
# Builds against the greeting package, which cv-build installed into this build
# filesystem before this package.
set -euo pipefail
test -f /usr/share/corvane-greeting/greeting.txt || {
    echo "corvane-greeting is not installed in the build filesystem" >&2
    exit 1
}
install -d "$CVPM_PACKAGE_BUILD_DIST_DIR/usr/bin"
sed "s/@VERSION@/2.1/" corvane-hello.in >"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/bin/corvane-hello"
chmod 0755 "$CVPM_PACKAGE_BUILD_DIST_DIR/usr/bin/corvane-hello"

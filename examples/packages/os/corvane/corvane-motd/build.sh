#!/bin/bash
# Runs the corvane-hello program that the build filesystem now holds to generate the
# message of the day.
set -euo pipefail
install -d "$CVPM_PACKAGE_BUILD_DIST_DIR/etc/motd.d"
{
    cat banner.txt
    /usr/bin/corvane-hello
} >"$CVPM_PACKAGE_BUILD_DIST_DIR/etc/motd.d/corvane"
ln -s motd.d/corvane "$CVPM_PACKAGE_BUILD_DIST_DIR/etc/motd.corvane"

#!/bin/bash
# Runs inside the build filesystem, in a copy of src; stages the files to install below
# $CVPM_PACKAGE_BUILD_DIST_DIR.
set -euo pipefail
install -d "$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/corvane-greeting"
install -m 0644 greeting.txt "$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/corvane-greeting/greeting.txt"

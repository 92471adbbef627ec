#!/usr/bin/env bash
# Installs what is missing, then builds everything and runs every test twice: in the
# normal build (benchmarks included), then in an AddressSanitizer and
# UndefinedBehaviorSanitizer build of its own. Either failing fails the run.
#
#   CORVANE_BUILD_DIR       the normal build (default: build)
#   CORVANE_ASAN_BUILD_DIR  the sanitizer build (default: build-asan)
#   CORVANE_WERROR          ON makes every compiler warning an error (default: OFF)
#   CORVANE_JOBS            parallel compile and test jobs (default: all processors)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$here/build}"
asan_build="${CORVANE_ASAN_BUILD_DIR:-$here/build-asan}"
werror="${CORVANE_WERROR:-OFF}"
jobs="${CORVANE_JOBS:-$(nproc)}"
sanitizers="$here/scripts/sanitizers"

bash "$here/scripts/setup.sh"

stage() { printf '\n==> %s\n' "$*"; }
elapsed() { printf '==> %s took %ss\n' "$1" "$(($(date +%s) - $2))"; }

# build_and_test NAME DIRECTORY CMAKE-OPTION...
# Each step returns its failure itself: called as the left side of ||, the function
# runs without set -e.
build_and_test() {
    local name=$1 dir=$2 start
    shift 2
    start=$(date +%s)
    stage "$name build in $dir"
    cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR="$werror" "$@" >/dev/null || return
    cmake --build "$dir" -j "$jobs" || return
    elapsed "$name build" "$start"
    start=$(date +%s)
    stage "$name tests"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 || return
    elapsed "$name tests" "$start"
}

build_and_test "Normal" "$build"

# Every sanitized process of the run writes its reports into one directory, also the
# children whose output a test does not read; any report there fails the run. A finding
# ends the process with status 86, which no program of the project uses, so that it
# cannot pass for an expected failure status.
reports="$asan_build/sanitizer-reports"
rm -rf -- "$reports"
mkdir -p -- "$reports"
# The sanitizers split their options at blanks, colons and commas; a value in single or
# double quotes is taken whole (without escapes), so a checkout path may hold any of them.
sanitizer_value() {
    case $1 in
    *"'"*"\""* | *"\""*"'"*)
        printf 'a path for the sanitizers holds both kinds of quote: %s\n' "$1" >&2
        return 1 ;;
    *"'"*) printf '"%s"' "$1" ;;
    *) printf "'%s'" "$1" ;;
    esac
}
asan_suppressions=$(sanitizer_value "$sanitizers/asan.supp")
asan_log=$(sanitizer_value "$reports/asan")
ubsan_log=$(sanitizer_value "$reports/ubsan")
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:suppressions=$asan_suppressions:print_suppressions=0:log_path=$asan_log"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$ubsan_log"
status=0
build_and_test "Sanitizer" "$asan_build" -DCORVANE_SANITIZE=address,undefined \
    -DCORVANE_BUILD_BENCHMARKS=OFF || status=$?
if [ -n "$(ls -A -- "$reports")" ]; then
    stage "Sanitizer reports"
    for report in "$reports"/*; do
        printf -- '--- %s\n' "$report"
        cat -- "$report"
    done
    status=1
fi
exit "$status"

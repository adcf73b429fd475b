#!/usr/bin/env bash
# A clang configure of the release preset, made as a developer would (CXX=clang++), builds the programs as a
# g++ one does: every source with warnings as errors, nothing instrumented for libFuzzer or a sanitizer, and
# no fuzz target. Only the fuzz preset builds those.
# Usage: clang_release_configure_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! CXX=clang++ cmake --preset release -B "$work/build" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "FAIL: CXX=clang++ cmake --preset release does not configure"
    exit 1
fi
commands="$work/build/compile_commands.json"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

grep -q '"command": "[^"]*clang++' "$commands" || fail "the sources are not compiled by clang++"
total=$(grep -c '"command":' "$commands")
strict=$(grep '"command":' "$commands" | grep -c -- ' -Werror ')
[[ "$strict" -eq "$total" ]] || fail "$((total - strict)) of $total sources are compiled without -Werror"
relaxed=$(grep '"command":' "$commands" | grep -c -- '-Wno-error' || true)
[[ "$relaxed" -eq 0 ]] || fail "$relaxed sources are compiled with -Wno-error"
instrumented=$(grep '"command":' "$commands" | grep -c -- '-fsanitize' || true)
[[ "$instrumented" -eq 0 ]] || fail "$instrumented sources are compiled with -fsanitize"
[[ ! -e "$work/build/fuzz" ]] || fail "the fuzz targets are part of the release build"

[[ $failures -eq 0 ]] || exit 1
echo "clang release configure: $total sources, all with -Werror, none instrumented"

#!/usr/bin/env bash
# A busy extension on a slow console: scripts/run-stack runs with EXTENSION_PROGRAM (orvex-quarn-e2e-extension)
# as the extension, console-sim answers every listing after a pause, and the extension asks for 300 listings
# at once. Seen from outside, in console-sim's counts and the run's log:
# - the application holds at most 8 request connections to the console, plus the change feed's long poll
#   and a LAN probe, which come on top;
# - the console stays on LAN: no probe fails for want of a connection, so nothing is demoted to the relay;
# - the application's own quota reads reach the console and are answered while the listings wait;
# - every listing is answered.
# usage: busy_extension_test.sh BUILD_DIR EXTENSION_PROGRAM
set -uo pipefail

build=$1
extension_program=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-busy.XXXXXX)  # short: extension sockets live under it
out="$home.out"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
trap cleanup_stack EXIT
export ORVEX_QUARN_EXTENSION_PROGRAM="$extension_program"
ctl=("$build/tools/console-sim/console-sim" ctl --state-dir "$home/console")

# Each listing waits this long at the console: 300 listings on 6 connections take 50 rounds, about 40 s, so
# that the application's 30-second quota poll falls within them.
listing_pause_ms=800
most_connections=10  # 8 for requests, the change feed's long poll and a LAN probe

# A member of console-sim's answer to the command $2... ; $1 names the member.
answer_member() {
    local member=$1
    shift
    "${ctl[@]}" "$@" | python3 -c "import json, sys; print(json.load(sys.stdin)['$member'])"
}

start_stack "$out"
for line in "Connected to FPE for domain: Sample Console" "E2E download: " "Console connected over LAN HTTP"; do
    await_line "$out" "$line" || fail "no line with: $line"
done

if ((failures == 0)); then
    "${ctl[@]}" delay children "$listing_pause_ms" >/dev/null || fail "console-sim took no delay"
    "${ctl[@]}" reset-peak >/dev/null || fail "console-sim did not reset its peak"
    quota_reads=$(answer_member count requests /v1/quota)
    started=$(date +%s)
    touch "$home/run/orvex-quarn/e2e-busy-listing"
    await_line "$out" "E2E busy listing: " 110 || fail "the busy listing did not end"
    seconds=$(($(date +%s) - started))
    grep -qF -- "E2E busy listing: 300 of 300 answered" "$out" ||
        fail "not every listing was answered: $(grep -F -- "E2E busy listing: " "$out")"
    peak=$(answer_member peakRequestConnections status)
    ((peak <= most_connections)) || fail "the application held $peak connections to the console at once"
    quota_reads_after=$(answer_member count requests /v1/quota)
    ((quota_reads_after > quota_reads)) ||
        fail "no quota read reached the console in the $seconds s of the busy listing"
    echo "busy listing: $seconds s, at most $peak connections, $((quota_reads_after - quota_reads)) quota reads"
fi
(($(grep -cF -- "demoting" "$out") == 0)) || fail "the console was demoted: $(grep -F -- "demoting" "$out")"
(($(grep -cF -- "Quota of " "$out") == 0)) || fail "a quota read failed: $(grep -F -- "Quota of " "$out")"

stop_stack "$out"
finish "busy extension: the console kept its LAN link and the application its own reads" "$out"

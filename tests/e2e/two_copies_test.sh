#!/usr/bin/env bash
# Two copies of the application on the same folders: scripts/run-stack runs the first; once its console is
# mounted and its root listed, a second orvex-quarn starts with the same folders and must end by itself
# ("Another instance already running") without starting an extension: one extension process per domain, the
# first copy's, whose socket stays in place, and the first copy keeps listing (a console event that makes
# it signal its domains brings a new root listing).
# usage: two_copies_test.sh BUILD_DIR
set -uo pipefail

build=$1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-e2e.XXXXXX)  # short: extension sockets live under it
out="$home.out"
second_out="$home.second"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
trap cleanup_stack EXIT
unset ORVEX_QUARN_EXTENSION_PROGRAM
listed="[console-1.example] Root listing: 2 item(s)"
started="the extension of domain quarn_console-1_example started"

start_stack "$out"
for line in "Connected to FPE for domain: Sample Console" "$listed"; do
    await_line "$out" "$line" || fail "no line with: $line"
done
app=$(stack_pids_of orvex-quarn)
extension=$(stack_pids_of orvex-quarn-provider)
socket=$(echo "$home"/run/orvex-quarn/extensions/*.sock)
socket_inode=$(stat -c %i "$socket" 2>/dev/null)
if [[ -z "$app" || -z "$extension" || -z "$socket_inode" ]]; then
    fail "the first copy is not running with its extension (application: '$app', extension: '$extension')"
fi

# The second copy: the same folders, started as the user would start it again.
(
    export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state"
    export XDG_RUNTIME_DIR="$home/run"
    exec "$build/src/app/orvex-quarn"
) >"$second_out" 2>&1 &
second=$!
extensions_seen=""
for _ in $(seq 1 200); do
    extensions_seen="$extensions_seen $(stack_pids_of orvex-quarn-provider)"
    kill -0 "$second" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$second" 2>/dev/null; then
    fail "the second copy did not end by itself"
    kill -KILL "$second" 2>/dev/null
fi
wait "$second" 2>/dev/null
await_line "$out" "Another instance already running" 1 || fail "the second copy did not see the first"
# Started from a terminal, it says so there too, not only in the log file.
grep -qF -- "orvex-quarn: Another instance already running (pid $app)" "$second_out" ||
    fail "the second copy did not say on standard error that another instance runs"
grep -qF -- "another copy of the application runs this user's extensions" "$second_out" "$out" ||
    fail "the second copy did not stand by"

seen=$(echo $extensions_seen | tr ' ' '\n' | sort -u | tr '\n' ' ')
[[ "$seen" == "$extension " ]] || fail "extension processes while two copies ran: $seen (expected $extension)"
(($(grep -cF -- "$started" "$out") == 1)) || fail "more than one extension was started: $(grep -F -- "$started" "$out")"
[[ "$(stack_pids_of orvex-quarn-provider)" == "$extension" ]] || fail "the first copy's extension is gone"
[[ "$(stat -c %i "$socket" 2>/dev/null)" == "$socket_inode" ]] || fail "the extension's socket was replaced or removed"

# The first copy keeps serving: the console's "back" event makes it signal its domains, and the extension
# lists the root again through it.
before=$(grep -cF -- "$listed" "$out")
"$build/tools/console-sim/console-sim" ctl --state-dir "$home/console" event BE_RECOVERED >/dev/null ||
    fail "console-sim ctl failed"
await_count "$out" "$listed" $((before + 1)) || fail "the first copy did not list its root again"
grep -F -- "not found" "$out" | grep -F -- "Service" && fail "the first copy lost its extension's service"

stop_stack "$out"
finish "two copies on the same folders: one extension, and the first copy kept listing" "$out" "$second_out"

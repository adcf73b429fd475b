#!/usr/bin/env bash
# Share links on the real console client: scripts/run-stack --stand-ins-only starts console-sim and
# identity-sim on fresh folders, console-sim is slowed down on link creation, and SHARE_LINK_PROGRAM
# (orvex-quarn-e2e-share-link) drives the share-link window of Documents/readme.txt: titled "Share
# readme.txt" once loaded, two presses of "Create and Copy Link" with a password before either create ends
# leave one link on the console and the window showing it under the already-exists card, the pasteboard
# holds the link's URL, and a delete from the update form removes the link and closes the window. identity-sim must print the created and the deleted notice, and the
# password may appear in no log or output of the run.
# usage: share_link_test.sh BUILD_DIR SHARE_LINK_PROGRAM
set -uo pipefail

build=$1
share_link_program=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-share.XXXXXX)
out="$home.out"
program_out="$home.program"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
trap cleanup_stack EXIT
password="e2e-Secret-Pa55word-7c1"  # the program's; see e2e_share_link_main.cpp

bash "$repo/scripts/run-stack" --stand-ins-only "$build" "$home" >"$out" 2>&1 &
stack=$!
await_line "$out" "stand-ins of console" || fail "the stand-ins did not start"

export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state"
export XDG_RUNTIME_DIR="$home/run"
description="$home/console/console-sim.json"
relay_url=$(sed -n 's/.*"relayUrl": *"\([^"]*\)".*/\1/p' "$description")
(umask 077 && cat >"$XDG_CONFIG_HOME/orvex-quarn/settings.json" <<JSON
{
  "remoteRelayUrl": "$relay_url",
  "consoleCaFile": "$home/console-ca.pem"
}
JSON
)
# Both creates reach the console before either is answered.
"$build/tools/console-sim/console-sim" ctl --state-dir "$home/console" json \
    '{"command": "delay", "route": "share-create", "milliseconds": 300}' >/dev/null ||
    fail "console-sim did not take the delay"

timeout 60 "$share_link_program" >"$program_out" 2>&1
status=$?
((status == 0)) || fail "the share-link program exited with status $status"
grep -qxF "E2E share link: OK" "$program_out" || fail "the share-link program reported no success"

await_line "$out" '"message":"readme.txt Link Created and Copied."' 10 ||
    fail "identity-sim printed no created notice"
await_line "$out" '"message":"readme.txt Share Link Deleted."' 10 || fail "identity-sim printed no deleted notice"
(($(grep -cF "Link Created and Copied." "$out") == 1)) || fail "identity-sim printed the created notice more than once"

# Not in any output, log or file of the run.
if grep -rqF -- "$password" "$out" "$program_out" "$home" 2>/dev/null; then
    fail "the link's password reached a log or a file"
fi

kill -TERM "$stack" 2>/dev/null
wait "$stack" 2>/dev/null
finish "share links: one link from two creates, copied, notified and deleted" "$out" "$program_out"

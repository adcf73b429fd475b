#!/usr/bin/env bash
# The whole stack on loopback: scripts/run-stack starts console-sim, identity-sim and orvex-quarn on fresh
# folders, with EXTENSION_PROGRAM (orvex-quarn-e2e-extension) as the extension program; within the time limit
# the console must be mounted, its extension process dialled, the root listed through the application and
# Documents/readme.txt downloaded through the bridge into the shared transfer area with the served bytes, and
# the share-link window the extension then asks for must load the file's (absent) link; no
# console token may appear in any log; a storage pool gone missing and back must post and clear the
# storage-missing banner; SIGTERM must end every program. Then the stack starts again on the same
# folders, as after a reboot: the registered domain's extension starts before the console is connected, and
# the signal the application sends once it is must still bring the root listing. On both runs the console is
# dialled over LAN HTTP, and after it takes another LAN credential the application falls back to the relay
# (see check_lan_transport); on the first, whose connect could not read the on-demand-sync switch, the
# recovery reads it again.
# usage: run_stack_test.sh BUILD_DIR EXTENSION_PROGRAM
set -uo pipefail

build=$1
extension_program=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-e2e.XXXXXX)  # short: extension sockets live under it
out="$home.out"
again="$home.again"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
trap cleanup_stack EXIT
export ORVEX_QUARN_EXTENSION_PROGRAM="$extension_program"

# A folder of ours made wider before the run (by hand, or an older program): the run tightens it.
mkdir -p "$home/data/orvex-quarn" && chmod 755 "$home/data/orvex-quarn"

# The connect of this run cannot read the on-demand-sync switch: console-sim answers its route 500 until the
# fault is cleared. The console is mounted all the same, and the switch is read again once LAN auth recovers
# (check_lan_transport).
ORVEX_QUARN_CONSOLE_SIM_COMMAND='{"command": "fault", "route": "settings", "status": 500}' start_stack "$out"
await_line "$out" "On-demand sync switch unreadable after" || fail "the connect read the switch through its fault"
"$build/tools/console-sim/console-sim" ctl --state-dir "$home/console" clear-faults >/dev/null ||
    fail "console-sim ctl failed"
for line in "Mounted 1/1 console(s)" \
            "Connected to FPE for domain: Sample Console" \
            "[console-1.example] Root listing: 2 item(s)" \
            '"mounted":true'; do
    await_line "$out" "$line" || fail "no line with: $line"
done

# The test extension's download: the file it names must hold the bytes the console serves.
if await_line "$out" "E2E download: "; then
    downloaded=$(grep -m 1 -F -- "E2E download: " "$out" | sed 's/.* bytes to //')
    if [[ "$downloaded" != "$home"/data/orvex-quarn/groups/*/transfers/* ]]; then
        fail "the download went outside the shared transfer area: $downloaded"
    elif ! cmp -- "$downloaded" "$repo/samples/console/Documents/readme.txt"; then
        fail "the downloaded file differs from samples/console/Documents/readme.txt"
    fi
else
    fail "no line with: E2E download: "
fi
grep -F -- "E2E download failed: " "$out" && fail "the test extension's download failed"

# Status reporting: identity-sim prints the first counts (0/0) and empty failure lists once each, for every
# console together and for the sample console, and nothing more while nothing changes; once the test
# extension has recorded one failed upload, the lists hold it and the failed counts are 1.
check_sync_status_posts() {
    local posted='identity-sim: received com.orvex.quarn.ovx'
    local all='{"consoleId":null,' one='{"consoleId":"console-1.example",'
    local first=("$posted.syncingCount $all\"count\":0,\"failedCount\":0}"
                 "$posted.syncingCount $one\"count\":0,\"failedCount\":0}"
                 "$posted.syncFailures $all\"failures\":[]}"
                 "$posted.syncFailures $one\"failures\":[]}")
    local line
    for line in "${first[@]}"; do
        await_line "$out" "$line" || fail "identity-sim printed no line with: $line"
    done
    sleep 3  # three polls with nothing changed
    for line in "${first[@]}"; do
        (($(grep -cF -- "$line" "$out") == 1)) || fail "posted again while nothing changed: $line"
    done
    touch "$home/run/orvex-quarn/e2e-record-failure"
    await_line "$out" "E2E failure recorded" || fail "the test extension recorded no failure"
    rm -f "$home/run/orvex-quarn/e2e-record-failure"
    for line in "$posted.syncingCount $all\"count\":0,\"failedCount\":1}" \
                "$posted.syncingCount $one\"count\":0,\"failedCount\":1}"; do
        await_line "$out" "$line" 10 || fail "identity-sim printed no line with: $line"
    done
    for prefix in "$posted.syncFailures $all\"failures\":[{" "$posted.syncFailures $one\"failures\":[{"; do
        grep -F -- "$prefix" "$out" | grep -qF -- '"message":"E2E failure","path":"Documents/e2e.txt"' ||
            fail "no failure list holding the recorded failure: $prefix"
    done
}
check_sync_status_posts

token=$(grep -ho 'sample-token-[0-9a-f]*' "$home"/data/orvex-quarn/keychain/*.json 2>/dev/null | head -n 1)
if [[ -z "$token" ]]; then
    fail "the keychain holds no sample token"
elif grep -rqF -- "$token" "$out" "$home/state"; then
    fail "the console token reached a log"
fi

# Storage events: console-sim's storage goes missing and a STORAGE_POOL_UPDATED event makes the application
# check the storage 2 s later and post the storage-missing banner; the storage back and another event clear it.
storage_banner_lines() {  # $1: eventMessage or eventClear
    grep -F -- "received com.orvex.quarn.ovx.$1 " "$out" | grep -cF -- '"id":"storage.pool.notfound"'
}
await_storage_banner() {  # $1: eventMessage or eventClear; $2: how many
    for _ in $(seq 1 150); do
        (($(storage_banner_lines "$1") >= $2)) && return 0
        sleep 0.1
    done
    return 1
}
check_storage_missing_banner() {
    local ctl=("$build/tools/console-sim/console-sim" ctl --state-dir "$home/console")
    "${ctl[@]}" storage missing >/dev/null && "${ctl[@]}" event STORAGE_POOL_UPDATED storage >/dev/null ||
        { fail "console-sim ctl failed"; return; }
    sleep 1
    (($(storage_banner_lines eventMessage) == 0)) || fail "the storage-missing banner came before the 2 s wait"
    await_storage_banner eventMessage 1 || fail "no storage-missing banner after the storage went missing"
    "${ctl[@]}" storage present >/dev/null && "${ctl[@]}" event STORAGE_POOL_UPDATED storage >/dev/null ||
        { fail "console-sim ctl failed"; return; }
    await_storage_banner eventClear 1 || fail "the storage-missing banner was not cleared once the storage was back"
}
check_storage_missing_banner

# The release of offline storage: the test extension put the downloaded bytes at Documents/readme.txt in the
# domain folder and recorded them materialized; the identity app's release request releases that copy.
release_offline_storage() {
    local copy
    if ! await_line "$out" "E2E materialized: "; then
        fail "no line with: E2E materialized: "
        return
    fi
    copy=$(grep -m 1 -F -- "E2E materialized: " "$out" | sed 's/.*E2E materialized: //')
    [[ -f "$copy" ]] || fail "the materialized copy is missing: $copy"
    # A second identity app on the run's folders (never the user's), without the running-application lock.
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
        XDG_RUNTIME_DIR="$home/run" "$build/tools/identity-sim/identity-sim" --no-lock --console-id console-1.example \
        --token-file "$home/console-token" --console-name "Sample Console" \
        --current identity-sim-console-1.example --send releaseOfflineStorage </dev/null >"$home.release" 2>&1 &
    local sender=$!
    if ! await_line "$out" "Release storage: done — evicted 1 of 1" 30; then
        fail "no line with: Release storage: done — evicted 1 of 1; the sender said: $(cat "$home.release")"
    fi
    kill "$sender" 2>/dev/null
    wait "$sender" 2>/dev/null
    rm -f "$home.release"
    [[ -e "$copy" ]] && fail "the released copy is still there: $copy"
    [[ -d "$(dirname "$copy")" ]] || fail "the released copy's folder is gone"
}
release_offline_storage

# The share-link window: once its download is done the test extension asks for the window of
# Documents/readme.txt; the application opens it, and the window's own load reads from console-sim that the
# file has no link.
check_share_link_window() {
    await_line "$out" "E2E share link window: asked" ||
        { fail "the test extension did not ask for the share-link window"; return; }
    grep -F -- "E2E share link window failed: " "$out" && fail "the request for the share-link window failed"
    await_line "$out" "showShareLinkWindow: created new window" || fail "the application opened no share-link window"
    await_line "$out" "ShareLinkModel: loaded link=none for file=" || fail "the share-link window's load did not end"
}
check_share_link_window

# The LAN transport, on the run whose output is $1: the sample credential's LAN candidate (console-sim's LAN
# port) passes the dial probe and the console is dialled over LAN HTTP. Then the console takes another LAN
# credential: the next LAN request (a change in the served tree wakes the change feed) gets 401, the
# application moves the console to the relay, and the new file is still listed, over the relay. Neither LAN
# credential reaches a log. $2 says whether the recovery re-reads the on-demand-sync switch: "reread" on a run
# whose connect could not read it, "no-reread" on one whose reads all succeeded.
check_lan_transport() {
    local line
    for line in "[LAN] Dial probe passed (https://127.0.0.1:" "Console connected over LAN HTTP"; do
        await_line "$1" "$line" 20 || fail "no line with: $line"
    done
    local rotated
    rotated="rotated-lan-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    "$build/tools/console-sim/console-sim" ctl --state-dir "$home/console" lan-credential sample-lan-user \
        "$rotated" >/dev/null || fail "console-sim took no new LAN credential"
    echo "served after the LAN credential changed" >"$home/console/sample/lan-check.txt"
    for line in "[LAN] HTTP 401 on LAN — the console rejected the LAN credential" \
                "Console requests now over the remote relay" \
                "LAN auth recovered on console console-1.example — resolved .notAuthenticated for" \
                "[console-1.example] Root listing: 3 item(s)"; do
        await_line "$1" "$line" 30 || fail "after the LAN credential changed, no line with: $line"
    done
    local reread="On-demand sync switch re-read after LAN auth recovered"
    if [[ "$2" == reread ]]; then
        if ! await_line "$1" "$reread: enabled" 20; then
            fail "the switch the connect could not read was not re-read after LAN auth recovered"
        elif (($(grep -cF -- "$reread" "$1") != 1)); then
            fail "the switch was re-read more than once"
        fi
    elif grep -qF -- "$reread" "$1"; then
        # Every read of the on-demand-sync switch succeeded: the recovery re-reads nothing.
        fail "the switch was re-read though no read of it had failed"
    fi
    local first
    first=$(cat "$home/console-lan-token" 2>/dev/null)
    if [[ -z "$first" ]]; then
        fail "run-stack wrote no LAN credential"
    elif grep -rqF -e "$first" -e "$rotated" -- "$1" "$home/state" "$home/console-sim.out"; then
        fail "a LAN credential reached a log"
    fi
    # A later run on the same folders serves the sample tree as it was.
    rm -f "$home/console/sample/lan-check.txt"
}
check_lan_transport "$out" reread

stop_stack "$out"

# The files of the run that hold names or state are their user's alone, and so is every folder of ours.
for file in config/orvex-quarn/settings.json \
            state/orvex-quarn/orvex-quarn.log \
            state/orvex-quarn/orvex-quarn-provider.log \
            state/orvex-quarn/fileprovider/domains.json \
            data/orvex-quarn/groups/group.com.orvex.quarn/synclog.sqlite \
            data/orvex-quarn/groups/group.com.orvex.quarn/defaults.json \
            data/orvex-quarn/groups/group.com.orvex.ovx/Logs/orvex-quarn.log \
            data/orvex-quarn/keychain/com.orvex.ovx.shared.json; do
    mode=$(stat -c %a "$home/$file" 2>/dev/null) || mode="missing"
    [[ "$mode" == 600 ]] || fail "$file: mode $mode, not 600"
done
wide=$(find "$home"/{config,state,data,run}/orvex-quarn \( \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \) \) \
       -printf '%m %p\n' 2>&1)
[[ -z "$wide" ]] || fail "files or folders of ours open to others: $wide"

# The restart on the same folders: the domain is registered already, so its extension starts at once, and
# with the console slow to open its session the extension is dialled and lists before the console is
# connected; the signal the application sends once it is must bring the listing.
ORVEX_QUARN_CONSOLE_SIM_COMMAND='{"command": "delay", "route": "session", "milliseconds": 1500}' \
    start_stack "$again"
for line in "Reconnected & signaled existing domain: Sample Console" \
            "Connected to FPE for domain: Sample Console" \
            "[console-1.example] Root listing: 2 item(s)"; do
    await_line "$again" "$line" 20 || fail "after the restart, no line with: $line"
done
check_lan_transport "$again" no-reread
stop_stack "$again"

# Opening the root folder: on one more run on the same folders, with a recording xdg-open first on PATH, an
# openRootFolder request sent by a second identity app (on the run's folders, without the running-application
# lock) makes the application hand the mounted domain's folder to xdg-open as its one argument, a file URL.
check_open_root_folder() {
    local run="$home.open-root" record="$home.xdg-open-record" bin="$home.bin" sender
    mkdir -p "$bin"
    cat >"$bin/xdg-open" <<SCRIPT
#!/bin/sh
{ echo "argc \$#"; for a in "\$@"; do printf 'arg %s\\n' "\$a"; done; } >"$record.tmp" && mv "$record.tmp" "$record"
SCRIPT
    chmod 700 "$bin/xdg-open"
    PATH="$bin:$PATH" start_stack "$run"
    if ! await_line "$run" "Mounted 1/1 console(s)" 30; then
        fail "the open-root run mounted nothing"
        stop_stack "$run"
        return
    fi
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
        XDG_RUNTIME_DIR="$home/run" "$build/tools/identity-sim/identity-sim" --no-lock --console-id console-1.example \
        --token-file "$home/console-token" --console-name "Sample Console" \
        --current identity-sim-console-1.example --send openRootFolder \
        </dev/null >"$home.open-root-sender" 2>&1 &
    sender=$!
    await_line "$run" "Opened domain in Finder: Sample Console" 20 ||
        fail "the root folder was not opened; the sender said: $(cat "$home.open-root-sender")"
    await_line "$run" "Matched current OVX console to domain: " 1 ||
        fail "the current console's domain was not the one opened"
    for _ in $(seq 1 50); do
        [[ -s "$record" ]] && break
        sleep 0.1
    done
    local url="file://${home// /%20}/data/orvex-quarn/domains/Sample%20Console"
    [[ "$(cat "$record" 2>/dev/null)" == "argc 1"$'\n'"arg $url" ]] ||
        fail "xdg-open was not handed $url alone: $(cat "$record" 2>/dev/null)"
    kill "$sender" 2>/dev/null
    wait "$sender" 2>/dev/null
    stop_stack "$run"
    ((failures == 0)) || cat "$run"
}
check_open_root_folder

finish "the stack mounted, dialled, listed, downloaded and released, ended cleanly, and listed again after a restart" \
    "$out" "$again"

#!/usr/bin/env bash
# The whole stack on loopback: scripts/run-stack starts console-sim, identity-sim and orvex-quarn on fresh
# folders, with EXTENSION_PROGRAM (orvex-quarn-e2e-extension) as the extension program; within the time limit
# the console must be mounted, its extension process dialled, the root listed through the application and
# Documents/readme.txt downloaded through the bridge into the shared transfer area with the served bytes; no
# console token may appear in any log; SIGTERM must end every program. Then the stack starts again on the same
# folders, as after a reboot: the registered domain's extension starts before the console is connected, and
# the signal the application sends once it is must still bring the root listing.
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

start_stack "$out"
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

token=$(grep -ho 'sample-token-[0-9a-f]*' "$home"/data/orvex-quarn/keychain/*.json 2>/dev/null | head -n 1)
if [[ -z "$token" ]]; then
    fail "the keychain holds no sample token"
elif grep -rqF -- "$token" "$out" "$home/state"; then
    fail "the console token reached a log"
fi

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
stop_stack "$again"

finish "the stack mounted, dialled, listed, downloaded and released, ended cleanly, and listed again after a restart" \
    "$out" "$again"

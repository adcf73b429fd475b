#!/usr/bin/env bash
# The whole stack on loopback: scripts/run-stack starts console-sim, identity-sim and orvex-quarn on fresh
# folders, with EXTENSION_PROGRAM (orvex-quarn-e2e-extension) as the extension program; within the time limit
# the console must be mounted, its extension process dialled, the root listed through the application and
# Documents/readme.txt downloaded through the bridge into the shared transfer area with the served bytes; no
# console token may appear in any log; SIGTERM must end every program.
# usage: run_stack_test.sh BUILD_DIR EXTENSION_PROGRAM
set -uo pipefail

build=$1
extension_program=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-e2e.XXXXXX)  # short: extension sockets live under it
out="$home.out"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Every process of the run: they all carry the run's runtime folder in their environment.
stack_pids() {
    local environ
    for environ in /proc/[0-9]*/environ; do
        if tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF -- "XDG_RUNTIME_DIR=$home/run"; then
            environ=${environ#/proc/}
            echo "${environ%/environ}"
        fi
    done
}

cleanup() {
    local pid
    for pid in $(stack_pids); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$home" "$out"
}
trap cleanup EXIT

# A folder of ours made wider before the run (by hand, or an older program): the run tightens it.
mkdir -p "$home/data/orvex-quarn" && chmod 755 "$home/data/orvex-quarn"

ORVEX_QUARN_EXTENSION_PROGRAM="$extension_program" bash "$repo/scripts/run-stack" "$build" "$home" >"$out" 2>&1 &
stack=$!

# Waits up to 40 s for a line holding $1 in the copied logs.
await_line() {
    for _ in $(seq 1 400); do
        grep -qF -- "$1" "$out" && return 0
        kill -0 "$stack" 2>/dev/null || break
        sleep 0.1
    done
    grep -qF -- "$1" "$out"
}

for line in "Mounted 1/1 console(s)" \
            "Connected to FPE for domain: Sample Console" \
            "[console-1.example] Root listing: 2 item(s)" \
            '"mounted":true'; do
    await_line "$line" || fail "no line with: $line"
done

# The test extension's download: the file it names must hold the bytes the console serves.
if await_line "E2E download: "; then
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

kill -TERM "$stack"
for _ in $(seq 1 200); do
    kill -0 "$stack" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$stack" 2>/dev/null; then
    fail "run-stack did not end on SIGTERM"
fi
await_line "Consoles disconnected before exit" || fail "the application did not go through its exit sequence"
sleep 0.5
left=$(stack_pids)
if [[ -n "$left" ]]; then
    fail "programs were left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
fi

# The files of the run that hold names or state are their user's alone, and so is every folder of ours.
for file in state/orvex-quarn/orvex-quarn.log \
            state/orvex-quarn/orvex-quarn-provider.log \
            state/orvex-quarn/fileprovider/domains.json \
            data/orvex-quarn/groups/group.com.orvex.quarn/synclog.sqlite \
            data/orvex-quarn/groups/group.com.orvex.quarn/defaults.json \
            data/orvex-quarn/groups/group.com.orvex.ovx/Logs/orvex-quarn.log \
            data/orvex-quarn/keychain/com.orvex.ovx.shared.json; do
    mode=$(stat -c %a "$home/$file" 2>/dev/null) || mode="missing"
    [[ "$mode" == 600 ]] || fail "$file: mode $mode, not 600"
done
wide=$(find "$home"/{state,data,run}/orvex-quarn \( \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \) \) \
       -printf '%m %p\n' 2>&1)
[[ -z "$wide" ]] || fail "files or folders of ours open to others: $wide"

if ((failures > 0)); then
    echo "--- run-stack output"
    cat "$out"
    exit 1
fi
echo "the stack mounted, dialled, listed and downloaded, and ended cleanly"

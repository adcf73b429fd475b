#!/usr/bin/env bash
# The whole stack on loopback: scripts/run-stack starts console-sim, identity-sim and orvex-quarn on fresh
# folders; within the time limit the console must be mounted, its extension process dialled and the root
# listed through the application; no console token may appear in any log; SIGTERM must end every program.
set -uo pipefail

build=$1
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

bash "$repo/scripts/run-stack" "$build" "$home" >"$out" 2>&1 &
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

if ((failures > 0)); then
    echo "--- run-stack output"
    cat "$out"
    exit 1
fi
echo "the stack mounted, dialled and listed, and ended cleanly"

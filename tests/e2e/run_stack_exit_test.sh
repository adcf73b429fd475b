#!/usr/bin/env bash
# scripts/run-stack when the application does not end by request, on loopback:
# - a whole run: no process carries the console token on its command line (every local user can read
#   /proc/*/cmdline), the token file is the user's alone, the time servers setting names console-sim's SNTP
#   responder; after kill -9 of the application, run-stack says so, stops the stand-ins and exits 137,
#   without the shell's bare "Killed";
# - the stand-ins (--stand-ins-only) and the application (--app-only) run apart: killed, the application's
#   run-stack exits 137 while the stand-ins keep serving; started again, the application mounts the console
#   again; SIGTERM ends each run-stack with status 0 and leaves nothing running.
# usage: run_stack_exit_test.sh BUILD_DIR
set -uo pipefail

build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-exit.XXXXXX)  # short: extension sockets live under it
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
trap cleanup_stack EXIT

# The running application of the run.
app_pid() {
    stack_pids_of orvex-quarn | head -n 1
}

# Waits up to 20 s for the run-stack $1 to end; sets status to its status, or "running".
await_end() {
    status=running
    for _ in $(seq 1 200); do
        if ! kill -0 "$1" 2>/dev/null; then
            wait "$1"
            status=$?
            return
        fi
        sleep 0.1
    done
}

kill_app() {
    local pid
    pid=$(app_pid)
    if [[ -z "$pid" ]]; then
        fail "no application runs to kill"
        return
    fi
    kill -KILL "$pid"
}

# The whole run.
whole="$home.whole.out"
bash "$repo/scripts/run-stack" "$build" "$home" >"$whole" 2>&1 &
stack=$!
await_count "$whole" "Mounted 1/1 console(s)" 1 40 || fail "the whole run did not mount the console"

token=$(cat "$home/console-token" 2>/dev/null)
if [[ "$token" != sample-token-?* ]]; then
    fail "no console token in $home/console-token"
else
    [[ "$(stat -c %a "$home/console-token")" == 600 ]] || fail "the token file is not 0600"
    for cmdline in /proc/[0-9]*/cmdline; do
        if tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -qF -- "$token"; then
            fail "the console token is on the command line of ${cmdline%/cmdline}: $(tr '\0' ' ' <"$cmdline")"
        fi
    done
fi
sntp_address=$(sed -n 's/.*"sntpAddress": *"\([^"]*\)".*/\1/p' "$home/console/console-sim.json")
grep -qF -- "\"timeServers\": [\"$sntp_address\"]" "$home/config/orvex-quarn/settings.json" ||
    fail "the time servers setting does not name console-sim's SNTP responder ($sntp_address)"

kill_app
await_end "$stack"
[[ "$status" == 137 ]] || fail "after kill -9 of the application, run-stack's status is $status, not 137"
grep -qF -- "run-stack: orvex-quarn was killed by SIGKILL (signal 9); stopping the stand-ins" "$whole" ||
    fail "run-stack did not say how the application ended"
grep -qE -- "(^|[[:space:]])Killed([[:space:]]|$)" "$whole" && fail "the shell's bare \"Killed\" line is shown"
sleep 0.5
left=$(stack_pids)
[[ -z "$left" ]] || fail "programs were left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"

# The stand-ins and the application apart.
stand_ins_out="$home.stand-ins.out"
bash "$repo/scripts/run-stack" --stand-ins-only "$build" "$home" >"$stand_ins_out" 2>&1 &
stand_ins=$!
await_count "$stand_ins_out" "run-stack: stand-ins of console" 1 40 || fail "the stand-ins did not start"
await_count "$stand_ins_out" "identity-sim: running as" 1 40 || fail "identity-sim did not start"

app_out="$home.app.out"
bash "$repo/scripts/run-stack" --app-only "$build" "$home" >"$app_out" 2>&1 &
app_stack=$!
await_count "$app_out" "Mounted 1/1 console(s)" 1 40 || fail "the application alone did not mount the console"
kill_app
await_end "$app_stack"
[[ "$status" == 137 ]] || fail "after kill -9, the application's run-stack status is $status, not 137"
grep -qF -- "run-stack: orvex-quarn was killed by SIGKILL (signal 9); the stand-ins keep running" "$app_out" ||
    fail "the application's run-stack did not say how the application ended"
kill -0 "$stand_ins" 2>/dev/null || fail "the stand-ins ended with the application"
"$build/tools/console-sim/console-sim" ctl --state-dir "$home/console" status >/dev/null ||
    fail "console-sim does not answer after the application was killed"

restarted_out="$home.restarted.out"
bash "$repo/scripts/run-stack" --app-only "$build" "$home" >"$restarted_out" 2>&1 &
app_stack=$!
await_count "$restarted_out" "Mounted 1/1 console(s)" 1 40 || fail "the restarted application did not mount the console"
kill -TERM "$app_stack"
await_end "$app_stack"
[[ "$status" == 0 ]] || fail "after SIGTERM, the application's run-stack status is $status, not 0"
grep -qF -- "run-stack: orvex-quarn exited with status 0 after run-stack got SIGTERM" "$restarted_out" ||
    fail "the application's run-stack did not report the requested end"
kill -TERM "$stand_ins"
await_end "$stand_ins"
[[ "$status" == 0 ]] || fail "after SIGTERM, the stand-ins' run-stack status is $status, not 0"
sleep 0.5
left=$(stack_pids)
[[ -z "$left" ]] || fail "programs were left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"

finish "run-stack reported the killed application, exited 137, kept no token on a command line and restarted \
the application alone" "$whole" "$stand_ins_out" "$app_out" "$restarted_out"

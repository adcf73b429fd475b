# Shared by the end-to-end tests: sourced, never run. The caller sets `build`, `repo` and `home` (a fresh,
# short folder: extension sockets live under it) before calling anything here; every wait has a deadline.

failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Every process of the run: they all carry the run's runtime folder in their environment. One grep reads
# every environment (NUL-separated entries), so the look costs one process, not two per running process.
stack_pids() {
    local environ
    grep -lzxF -- "XDG_RUNTIME_DIR=$home/run" /proc/[0-9]*/environ 2>/dev/null | while read -r environ; do
        environ=${environ#/proc/}
        echo "${environ%/environ}"
    done
}

# The processes of the run whose program is named $1 (the executable's file name).
stack_pids_of() {
    local pid
    for pid in $(stack_pids); do
        if [[ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" == "$1" ]]; then
            echo "$pid"
        fi
    done
}

cleanup_stack() {
    local pid
    for pid in $(stack_pids); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$home" "$home".*
}

# Starts scripts/run-stack on $home in the background with its output in $1; sets `stack` to its pid.
# ORVEX_QUARN_EXTENSION_PROGRAM, when exported, goes through to it.
start_stack() {
    bash "$repo/scripts/run-stack" "$build" "$home" >"$1" 2>&1 &
    stack=$!
}

# Waits up to $3 seconds (default 40) for a line holding $2 in the file $1, while the stack runs.
await_line() {
    local tenths=$((${3:-40} * 10))
    for _ in $(seq 1 "$tenths"); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$stack" 2>/dev/null || break
        sleep 0.1
    done
    grep -qF -- "$2" "$1" 2>/dev/null
}

# Waits up to $4 seconds (default 20) until the file $1 holds at least $3 lines with $2.
await_count() {
    local tenths=$((${4:-20} * 10))
    for _ in $(seq 1 "$tenths"); do
        (($(grep -cF -- "$2" "$1") >= $3)) && return 0
        sleep 0.1
    done
    (($(grep -cF -- "$2" "$1") >= $3))
}

# Ends the stack with SIGTERM, as a user's Ctrl-C does, and checks that the application went through its
# exit sequence (a line in $1) and that nothing of the run is left running.
stop_stack() {
    kill -TERM "$stack"
    for _ in $(seq 1 200); do
        kill -0 "$stack" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$stack" 2>/dev/null; then
        fail "run-stack did not end on SIGTERM"
    fi
    await_line "$1" "Consoles disconnected before exit" 1 || fail "the application did not go through its exit sequence"
    local left=""
    for _ in $(seq 1 30); do
        left=$(stack_pids)
        [[ -z "$left" ]] && break
        sleep 0.1
    done
    if [[ -n "$left" ]]; then
        fail "programs were left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
    fi
}

# Prints the outputs named and exits with the tests' verdict.
finish() {
    local message=$1 output
    shift
    if ((failures > 0)); then
        for output in "$@"; do
            echo "--- $output"
            cat "$output"
        done
        exit 1
    fi
    echo "$message"
}

#!/usr/bin/env bash
# The extension's requests across the three real processes: scripts/run-stack runs with EXTENSION_PROGRAM
# (orvex-quarn-e2e-extension) as the extension, and the test asks it, through its trigger files, to make
# each request once; every effect is seen from outside, in the logs of the run and in what identity-sim
# prints of the application's posts:
# - low local storage reported from a file viewer: the domain folders lie on a 64 MB file system of their
#   own, so the application posts the low-storage banner at the error level and opens its low-storage alert;
# - a file of a locked quarn opened: the application opens its locked-quarn alert naming the file;
# - the share-link window the extension asks for after its download: opened once, still visible half a
#   second later, its link loaded from console-sim;
# - an upload that the console refuses for quota (console-sim holds Documents to a limit that the file does
#   not fit, while Documents is far below 90 %): the refusal is logged, the quota pass that follows posts the
#   limit-reduced banner for Documents, and the console holds no such file;
# - a listing of Documents kept unfinished: the folder-loading banner is posted and, once the listing got
#   its last page and the domain is stable, cleared;
# - a release of offline storage (the identity app's request) with two more copies on disk, a pinned file
#   and a file directly in a pinned folder: the unpinned copy is freed, the pinned ones are kept.
# The domain folders' own file system needs a private mount namespace (unshare, as root or in a user
# namespace); where the system allows none, the low-storage banner and alert are not checked, and the test
# says so.
# usage: extension_hooks_test.sh BUILD_DIR EXTENSION_PROGRAM
set -uo pipefail

if [[ -z "${ORVEX_QUARN_E2E_PRIVATE_MOUNTS:-}" ]]; then
    export ORVEX_QUARN_E2E_PRIVATE_MOUNTS=no
    for way in "--mount" "--user --map-root-user --mount"; do
        # shellcheck disable=SC2086  # the options are words
        if unshare $way --propagation private true 2>/dev/null; then
            ORVEX_QUARN_E2E_PRIVATE_MOUNTS=yes exec unshare $way --propagation private bash "$0" "$@"
        fi
    done
fi

build=$1
extension_program=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
home=$(mktemp -d /tmp/oq-hooks.XXXXXX)  # short: extension sockets live under it
out="$home.out"
domains="$home/data/orvex-quarn/domains"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$repo/tests/e2e/e2e_lib.sh"
# The domain folders' file system is detached first (at once, even while the run's programs still use it),
# so that cleanup_stack removes an empty folder.
cleanup_hooks_run() {
    [[ "$ORVEX_QUARN_E2E_PRIVATE_MOUNTS" == yes ]] && umount -l "$domains" 2>/dev/null
    cleanup_stack
}
trap cleanup_hooks_run EXIT
export ORVEX_QUARN_EXTENSION_PROGRAM="$extension_program"
ctl=("$build/tools/console-sim/console-sim" ctl --state-dir "$home/console")
posted='identity-sim: received com.orvex.quarn.ovx'

low_disk=no
if [[ "$ORVEX_QUARN_E2E_PRIVATE_MOUNTS" == yes ]]; then
    mkdir -p "$domains"
    if mount -t tmpfs -o size=64m,mode=700 orvex-quarn-e2e "$domains"; then
        low_disk=yes
    fi
fi
[[ "$low_disk" == yes ]] ||
    echo "NOTE: no private mount here: the low-storage banner and alert are not checked, only the request"

# Asks the test extension to make one request (see e2e_extension_main.cpp).
request() {
    touch "$home/run/orvex-quarn/e2e-$1"
}

# How many lines of the run hold $1.
count() {
    grep -cF -- "$1" "$out"
}

# How many identity-sim lines print a post of $1 (eventMessage or eventClear) with the event id $2.
banner_posts() {
    grep -F -- "$posted.$1 " "$out" | grep -cF -- "\"id\":\"$2\""
}

# Waits up to $4 seconds (default 20) until identity-sim printed $3 posts of $1 with the event id $2.
await_banner() {
    local tenths=$((${4:-20} * 10))
    for _ in $(seq 1 "$tenths"); do
        (($(banner_posts "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    (($(banner_posts "$1" "$2") >= $3))
}

start_stack "$out"
for line in "Connected to FPE for domain: Sample Console" "E2E download: " "E2E materialized: "; do
    await_line "$out" "$line" || fail "no line with: $line"
done

# Low local storage: the application checks the disk of the domain folders at once and, at the error level
# and from a file viewer, opens its alert too.
check_low_storage() {
    request low-storage
    await_line "$out" "E2E low storage: reported" 10 || { fail "the low-storage request was not answered"; return; }
    await_line "$out" "XPC [notifyLowLocalStorage] from FPE (fileViewer: true)" 5 ||
        fail "the application did not take the low-storage request"
    [[ "$low_disk" == yes ]] || return
    await_line "$out" "Low storage (error): 0GB free / 0GB total (" 10 || fail "no low-storage line at the error level"
    await_banner eventMessage storage.local.low 1 10 || fail "identity-sim printed no low-storage banner"
    await_line "$out" 'Alert "Downloads are paused.' 10 || fail "the low-storage alert was not opened"
}
check_low_storage

# A locked quarn: the alert names the file the user tried to open.
check_locked_quarn() {
    request locked-quarn
    await_line "$out" "E2E locked quarn: reported" 10 || { fail "the locked-quarn request was not answered"; return; }
    await_line "$out" 'Alert "Unable to Open Budget 2026.numbers": "Check your network connection' 10 ||
        fail "the locked-quarn alert was not opened"
}
check_locked_quarn

# The share-link window of Documents/readme.txt, which the extension asked for after its download.
check_share_link_window() {
    await_line "$out" "E2E share link window: asked" 10 ||
        { fail "the test extension did not ask for the share-link window"; return; }
    await_line "$out" "showShareLinkWindow: created new window — " 10 || fail "no share-link window was opened"
    await_line "$out" "ShareLinkModel: loaded link=none for file=" 10 || fail "the share-link window's load did not end"
    await_line "$out" "showShareLinkWindow: after 0.5s — " 10 || fail "no line of the window half a second later"
    grep -F -- "showShareLinkWindow: after 0.5s — " "$out" | grep -qF -- " isVisible=true " ||
        fail "the share-link window was not visible half a second later"
}
check_share_link_window

# An upload refused for quota: Documents may hold twice what it holds now plus 4 KiB, far below 90 % of
# that, and the test extension's 64 KiB upload does not fit.
check_quota_refusal() {
    local used
    used=$(find "$home/console/sample/Documents" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
    ((used < 16384)) || { fail "Documents holds too much for the quota check: $used bytes"; return; }
    "${ctl[@]}" quota Documents $((2 * used + 4096)) >/dev/null || { fail "console-sim took no quota"; return; }
    request upload
    await_line "$out" "E2E upload refused: the console answered HTTP 507" 20 ||
        { fail "the upload was not refused for quota"; return; }
    await_line "$out" "Upload refused for quota on console console-1.example; no quarn at 90%, the file does not fit" 10 ||
        fail "the application did not take the quota refusal"
    await_banner eventMessage storage.quota.limitreduced 1 10 || fail "identity-sim printed no limit-reduced banner"
    grep -F -- "$posted.eventMessage " "$out" | grep -F -- '"id":"storage.quota.limitreduced"' |
        grep -qF -- '"title":"Reduced Storage Limit for Documents on Sample Console"' ||
        fail "the limit-reduced banner does not name Documents on Sample Console"
    [[ -e "$home/console/sample/Documents/e2e-upload.bin" ]] && fail "the console stored the refused upload"
}
check_quota_refusal

# The release of offline storage: three copies on disk, Documents/readme.txt unpinned, Photos/about.txt
# pinned and Documents/Projects/plan.md in the pinned folder Projects. The identity app's release request
# frees only the first.
check_release() {
    request pin
    await_line "$out" "E2E pinned folder: " 20 || { fail "the test extension pinned nothing"; return; }
    local freed kept_file kept_folder
    freed=$(grep -m 1 -F -- "E2E materialized: " "$out" | sed 's/.*E2E materialized: //')
    kept_file=$(grep -m 1 -F -- "E2E pinned file: " "$out" | sed 's/.*E2E pinned file: //')
    kept_folder=$(grep -m 1 -F -- "E2E pinned folder: " "$out" | sed 's/.*E2E pinned folder: //')
    for copy in "$freed" "$kept_file" "$kept_folder/plan.md"; do
        [[ -f "$copy" ]] || fail "the copy is missing before the release: $copy"
    done
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
        XDG_RUNTIME_DIR="$home/run" "$build/tools/identity-sim/identity-sim" --no-lock --console-id console-1.example \
        --token-file "$home/console-token" --console-name "Sample Console" \
        --current identity-sim-console-1.example --send releaseOfflineStorage </dev/null >"$home.release" 2>&1 &
    local sender=$!
    await_line "$out" "Release storage: done — " 30 ||
        fail "the release did not end; the sender said: $(cat "$home.release")"
    kill "$sender" 2>/dev/null
    wait "$sender" 2>/dev/null
    await_line "$out" "Release storage: evicting 1 files, 5 skipped" 1 ||
        fail "the release did not choose the one unpinned copy of six materialized items"
    await_line "$out" "Release storage: done — evicted 1 of 1" 1 || fail "the release did not free the unpinned copy"
    [[ -e "$freed" ]] && fail "the unpinned copy is still there: $freed"
    [[ -f "$kept_file" ]] || fail "the pinned file was released: $kept_file"
    [[ -f "$kept_folder/plan.md" ]] || fail "the file in the pinned folder was released: $kept_folder/plan.md"
}
check_release

# A listing of Documents that the extension keeps unfinished (a page that announces more, asked for again
# every second) brings the folder-loading banner; its last page ends the listing, and the banner is cleared
# once the domain is stable.
check_folder_loading() {
    request folder-listing
    await_line "$out" "E2E folder listing: first page of Documents" 10 || { fail "the slow listing did not start"; return; }
    await_banner eventMessage sync.folder.loading 1 30 || fail "identity-sim printed no folder-loading banner"
    (($(banner_posts eventClear sync.folder.loading) == 0)) || fail "the folder-loading banner was cleared while listing"
    request folder-listing-end
    await_line "$out" "E2E folder listing: last page of Documents after " 10 || fail "the slow listing did not end"
    await_line "$out" "Folder listing: domain stable after " 10 || fail "the application did not wait for the domain"
    await_banner eventClear sync.folder.loading 1 10 || fail "the folder-loading banner was not cleared"
}
check_folder_loading

# Each request reached the application once, and each effect came once.
for line in "XPC [notifyLowLocalStorage]" "XPC [notifyLockedQuarnOpen]" "XPC [showShareLinkWindow]" \
            "XPC [uploadFile]" 'Alert "Unable to Open ' "showShareLinkWindow: created new window" \
            "Upload refused for quota on console" "Release storage: done — "; do
    (($(count "$line") == 1)) || fail "not once but $(count "$line") times: $line"
done
for event in sync.folder.loading storage.quota.limitreduced; do
    (($(banner_posts eventMessage "$event") == 1)) || fail "the $event banner was not posted once"
done
if [[ "$low_disk" == yes ]]; then
    (($(count 'Alert "Downloads are paused.') == 1)) || fail "the low-storage alert was not opened once"
    (($(banner_posts eventMessage storage.local.low) == 1)) || fail "the low-storage banner was not posted once"
fi
grep -F -- " failed: " "$out" | grep -F -- "E2E " && fail "a request of the test extension failed"

stop_stack "$out"
finish "each request of the extension reached the application once, with its effect seen from outside" "$out"

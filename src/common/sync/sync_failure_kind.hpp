#pragma once

#include <cstdint>

namespace quarn::common {

// What went wrong in one sync-log failure row. Cases 0 to 5 and 11 are failures and count as failed; cases 6
// to 10 are notices: they are listed to the user, but a failed count leaves them out. The numbers are stored
// in the sync log and shared with the extension: never renumber a case.
enum class SyncFailureKind : std::uint8_t {
    upload = 0,          // sending an item to the console failed
    download = 1,        // fetching an item from the console failed
    deletion = 2,        // deleting an item failed
    move = 3,            // renaming or moving an item failed
    creation = 4,        // creating a folder failed
    authentication = 5,  // the console refused the credentials
    // Notices.
    waitingForConsole = 6,  // the console is unreachable; the item is retried when it is back
    timeMismatch = 7,       // this computer's clock is too far from the console's for it to accept requests
    conflictCopy = 8,       // both sides changed the item; the other version was kept as a copy
    excluded = 9,           // the item is not synced (a name or type the console does not take)
    skipped = 10,           // the item was left out on purpose; nothing is wrong
    //
    other = 11,  // any other failure
};

// Cases 6 to 10.
constexpr bool isNotice(SyncFailureKind kind) {
    const auto index = static_cast<std::uint8_t>(kind);
    return index >= 6 && index <= 10;
}

}  // namespace quarn::common

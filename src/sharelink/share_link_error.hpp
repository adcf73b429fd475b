#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quarn::common {
class QuarnError;
}

namespace quarn {

// What the share-link window was doing when something failed. Compared by case; usable as a key.
enum class ShareLinkOperation : std::uint8_t { create, update, remove };

// The operation's name as the user reads it ("Create", "Update", "Delete"), looked up anew at each call.
std::string localizedName(ShareLinkOperation operation);

// A failure of the share-link window, as its error card shows it. Values are equal when their case and
// payload are: disabled carries the operation, serverError the HTTP status (0 when the failure had none).
// The texts are looked up anew at each read, so a change of the string table shows at once. Plain value;
// no state.
class ShareLinkError {
  public:
    enum class Kind : std::uint8_t { disabled, serverError, fileNotFound, alreadyExists, timeout };

    static ShareLinkError disabled(ShareLinkOperation operation) { return {Kind::disabled, operation, 0}; }
    static ShareLinkError serverError(int status) {
        return {Kind::serverError, ShareLinkOperation::create, status};
    }
    static ShareLinkError fileNotFound() { return {Kind::fileNotFound, ShareLinkOperation::create, 0}; }
    static ShareLinkError alreadyExists() { return {Kind::alreadyExists, ShareLinkOperation::create, 0}; }
    static ShareLinkError timeout() { return {Kind::timeout, ShareLinkOperation::create, 0}; }

    // The status mapping of an answer without its success flag: 403 disabled for `operation`, 404 file not
    // found, 408 time-out, 409 already exists, and every other value (200 included) a server error with the
    // status itself.
    static ShareLinkError fromStatus(int statusCode, ShareLinkOperation operation);

    Kind kind() const { return kind_; }
    // The refused operation of `disabled`; create for the other cases.
    ShareLinkOperation operation() const { return operation_; }
    // The status of `serverError`; 0 for the other cases.
    int status() const { return status_; }

    // The card's title, message and button title. The title of `disabled` names the operation; the
    // message of `serverError` does not show the status.
    std::string title() const;
    std::string message() const;
    std::string buttonTitle() const;

    bool operator==(const ShareLinkError&) const = default;

  private:
    ShareLinkError(Kind kind, ShareLinkOperation operation, int status)
        : kind_(kind), operation_(operation), status_(status) {}

    Kind kind_;
    ShareLinkOperation operation_;
    int status_;
};

// A QuarnError thrown by a share-link call, as the window shows it: not found gives fileNotFound, a wrapped
// time-out of the console client gives timeout and any other wrapped error serverError(0), a refusal of
// share links gives disabled for `operation`, and every other kind serverError(0).
ShareLinkError shareLinkError(const common::QuarnError& error, ShareLinkOperation operation);

// Whether a thrown error is the console client's time-out: an SDKError of that code, or a QuarnError
// wrapping one. False for every other error (a null one included).
bool isTimeoutError(const std::exception_ptr& error);

}  // namespace quarn

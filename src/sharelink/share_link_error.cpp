/*
 * Sorts the failures of share-link calls into a few kinds and gives each kind its words. Two paths
 * lead in: fromStatus() maps an HTTP status, and shareLinkError() maps a QuarnError that a call
 * threw. Both go through the named constructors, and the value they return answers title(),
 * message() and buttonTitle() by switching on its kind. An exception held by pointer can be told
 * apart only by throwing it again, which isSdkTimeout() and isTimeoutError() do without letting it
 * out.
 */
#include "sharelink/share_link_error.hpp"

#include "common/log/localized_text.hpp"
#include "common/service/quarn_error.hpp"
#include "common/service/quarn_types.hpp"

namespace quarn {

using common::LocalizedText;

namespace {

// Rethrows the held exception so that the catch clauses can select it by type; the last clause
// takes every other type, so nothing escapes to the caller.
bool isSdkTimeout(const std::exception_ptr& error) {
    // std::rethrow_exception must not get a null pointer, so null is answered before the try.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const common::SDKError& sdk) {
        return sdk.code() == common::SDKErrorCode::timeout;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string localizedName(ShareLinkOperation operation) {
    switch (operation) {
        case ShareLinkOperation::create:
            return LocalizedText::localized("sharelink.op.create", "Create");
        case ShareLinkOperation::update:
            return LocalizedText::localized("sharelink.op.update", "Update");
        case ShareLinkOperation::remove:
            return LocalizedText::localized("sharelink.op.delete", "Delete");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators will point here when an operation is added.
    return {};
}

// Only the 403 branch uses `operation`: a 403 during an update gives disabled(update), while a 500
// gives serverError(500) whatever the operation.
ShareLinkError ShareLinkError::fromStatus(int statusCode, ShareLinkOperation operation) {
    switch (statusCode) {
        case 403:
            return disabled(operation);
        case 404:
            return fileNotFound();
        case 408:
            return timeout();
        case 409:
            return alreadyExists();
        default:
            return serverError(statusCode);
    }
}

std::string ShareLinkError::title() const {
    switch (kind_) {
        case Kind::disabled:
            // The operation's name is itself a looked-up text put in place of %@: with the English
            // texts, `remove` gives "Failed to Delete Share Link".
            return LocalizedText::format(
                LocalizedText::localized("sharelink.error.title.disabled", "Failed to %@ Share Link"),
                localizedName(operation_));
        case Kind::serverError:
            return LocalizedText::localized("sharelink.error.title.serverError", "System Error");
        case Kind::fileNotFound:
            return LocalizedText::localized("sharelink.error.title.fileNotFound", "File Not Found");
        case Kind::alreadyExists:
            return LocalizedText::localized("sharelink.error.title.alreadyExists",
                                            "Share Link Already Exists");
        case Kind::timeout:
            return LocalizedText::localized("sharelink.error.title.timeout", "Connection Timed Out");
    }
    return {};
}

std::string ShareLinkError::message() const {
    switch (kind_) {
        case Kind::disabled:
            return LocalizedText::localized("sharelink.error.msg.disabled",
                                            "Console owner has disabled share links permission.");
        case Kind::serverError:
            return LocalizedText::localized("sharelink.error.msg.serverError",
                                            "An unexpected server error occurred. Please try again later or "
                                            "contact support if the issue persists.");
        case Kind::fileNotFound:
            return LocalizedText::localized(
                "sharelink.error.msg.fileNotFound",
                "The file you are looking for may have been moved, deleted, or renamed.");
        case Kind::alreadyExists:
            return LocalizedText::localized("sharelink.error.msg.alreadyExists",
                                            "A shared link for this file has already been created.");
        case Kind::timeout:
            return LocalizedText::localized("sharelink.error.msg.timeout",
                                            "The server took too long to respond. Please check your internet "
                                            "connection and try again.");
    }
    return {};
}

// Kinds that share a label are grouped. The error card gets its action separately, so moving a
// kind to another group changes the label but not, by itself, what a press does.
std::string ShareLinkError::buttonTitle() const {
    switch (kind_) {
        case Kind::disabled:
        case Kind::fileNotFound:
            return LocalizedText::localized("sharelink.error.btn.ok", "OK");
        case Kind::serverError:
        case Kind::timeout:
            return LocalizedText::localized("sharelink.error.btn.retry", "Retry");
        case Kind::alreadyExists:
            return LocalizedText::localized("sharelink.error.btn.viewLink", "View Link");
    }
    return {};
}

ShareLinkError shareLinkError(const common::QuarnError& error, ShareLinkOperation operation) {
    switch (error.kind()) {
        case common::QuarnError::Kind::notFound:
            return ShareLinkError::fileNotFound();
        case common::QuarnError::Kind::wrapped:
            // Looks one level deep: the exception directly inside the wrapper is tested and not
            // unwrapped further.
            return isSdkTimeout(error.underlying()) ? ShareLinkError::timeout()
                                                    : ShareLinkError::serverError(0);
        case common::QuarnError::Kind::shareLinksDisabled:
            return ShareLinkError::disabled(operation);
        // Also takes kinds added to QuarnError later, which show as a server error until they get
        // a case here.
        default:
            return ShareLinkError::serverError(0);
    }
}

bool isTimeoutError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const common::QuarnError& quarn) {
        // The kind is tested first, so underlying() is read only for a wrapped error.
        return quarn.kind() == common::QuarnError::Kind::wrapped && isSdkTimeout(quarn.underlying());
    } catch (const common::SDKError& sdk) {
        return sdk.code() == common::SDKErrorCode::timeout;
    } catch (...) {
        return false;
    }
}

}  // namespace quarn

/*
 * Runs the console operations behind one file's share link and publishes their results as state
 * that views read. A public operation wraps a static coroutine that owns the model through a
 * shared_ptr, and moves it to the main loop. There the coroutine sends its console calls to the
 * pool, takes a thrown error back as a value and checks that it is on the main thread again before
 * it touches state. Load, create, update and delete pass the feature check before anything else is
 * asked of the console, and a successful update ends in a fresh load. State changes go through
 * setters that publish at once, so their order is what views see.
 */
#include "sharelink/share_link_model.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_error.hpp"
#include "common/service/quarn_item_response.hpp"
#include "common/service/quarn_service.hpp"
#include "platform/appkit/pasteboard.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/run_on.hpp"
#include "runtime/task.hpp"
#include "sharelink/expiry_date.hpp"

namespace quarn {

using common::LocalizedText;
using common::LogTag;
using common::LogText;
using common::QuarnLog;
using common::SDKHTTPResponse;

namespace {

// Upper limit on how much of an id is written to a log line. Console calls still get the whole id.
constexpr std::size_t kShareLinkIdLength = 20;

// Gives back an owned string, so that log lines can join it with + and no view into the id is
// kept.
std::string firstTwenty(std::string_view text) {
    return std::string(LogText::firstCharacters(text, kShareLinkIdLength));
}

// The description of a thrown error, for the model's log lines.
std::string shareLinkFailureText(const std::exception_ptr& error) {
    // An exception_ptr can't be inspected directly, so the error is thrown again to read its text.
    // `error` must not be null, as rethrowing a null pointer is undefined. Callers come here just
    // after a call or a decode has thrown.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        // The text is copied into the returned string before the handler ends, so it does not
        // depend on the exception staying alive.
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

// A failed status and a success with nothing in it both give false. Callers that must tell the two
// apart, such as refreshOn, test the fields themselves.
bool hasBody(const SDKHTTPResponse& response) {
    return response.success && !response.data.empty();
}

// Whether `url` is usable as the base of share links: https, a host, and a trailing slash.
bool isUsableShareLinkBase(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    // The comparison is case-sensitive, so a scheme in capitals is refused. The bare scheme passes
    // this test, because it ends in a slash itself; the host test below refuses it.
    if (!url.starts_with(kScheme) || !url.ends_with('/')) {
        return false;
    }
    const auto rest = url.substr(kScheme.size());
    // The host runs up to the first of these characters. For the rest "a.b/s/" hostEnd is 3 and
    // the host is "a.b". A rest of "/" gives 0, and an empty rest gives npos; both mean that no
    // host was found.
    const auto hostEnd = rest.find_first_of("/?#");
    if (hostEnd == 0 || hostEnd == std::string_view::npos) {
        return false;
    }
    // The whole setting is scanned, not just the host: a '?' or '#' further on would put the
    // appended token into a query or a fragment instead of the path.
    for (const char c : url) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below a space.
        // The cast makes 0xC3 compare as 195, so it passes, while spaces and control characters
        // are refused.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '?' || c == '#') {
            return false;
        }
    }
    // An '@' before the first slash would turn the text in front of it into user information and
    // make what follows the real host. In the path it is allowed.
    return rest.substr(0, hostEnd).find('@') == std::string_view::npos;
}

// Runs once per model, from the constructor, so a bad setting is logged once and not at each use.
// The warning names the default taken, not the refused text.
std::string checkedShareLinkBase(const std::string& setting) {
    if (isUsableShareLinkBase(setting)) {
        return setting;
    }
    QuarnLog::warn(LogTag::mainApp,
                   "ShareLinkModel: the share-link base URL setting is not an https URL with a host and a "
                   "trailing slash — using " +
                       std::string(kDefaultShareLinkBaseUrl));
    return std::string(kDefaultShareLinkBaseUrl);
}

// Both parameters are taken by value because an awaitable's body does not start until it is
// awaited. By then the caller's temporaries are gone, and the coroutine frame must own what it
// uses.
template <class T>
asio::awaitable<T> runOnMainLoop(runtime::MainExecutor main, asio::awaitable<T> body) {
    co_return co_await runtime::runOn(main, std::move(body));
}

asio::awaitable<void> runVoidOnMainLoop(runtime::MainExecutor main, asio::awaitable<void> body) {
    co_await runtime::runOn(main, std::move(body));
}

// What a console call gave: its response, or the error it threw instead.
struct CallOutcome {
    // Just one of the two fields is set once callOnPool has finished. A response with success
    // false still counts as a response; `thrown` means that the call ended without one.
    std::optional<SDKHTTPResponse> response;
    std::exception_ptr thrown;
};

// A console call on the pool, joined from the caller's executor.
asio::awaitable<CallOutcome> callOnPool(runtime::PoolExecutor pool, asio::awaitable<SDKHTTPResponse> call) {
    CallOutcome outcome;
    // Keeping the error as a value lets the caller deal with it in ordinary code after the await.
    // Inside a catch handler the language would not allow another co_await.
    try {
        outcome.response = co_await runtime::runOn(pool, std::move(call));
    } catch (...) {
        outcome.thrown = std::current_exception();
    }
    co_return outcome;
}

// The error shown for a call that gave no response.
ShareLinkError unansweredCallError(const std::exception_ptr& thrown) {
    // Without a response there is no error code to map, so 0 is passed in its place.
    return isTimeoutError(thrown) ? ShareLinkError::timeout() : ShareLinkError::serverError(0);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// base URL and the thread checker read environment_, so they must stay declared after it; the
// parameter itself has been moved from by then.
ShareLinkModel::ShareLinkModel(std::string fileId, std::shared_ptr<common::QuarnService> service,
                               std::string consoleId, platform::DistributedNotificationCenter& bus,
                               ShareLinkEnvironment environment)
    : fileId_(std::move(fileId)),
      service_(std::move(service)),
      consoleId_(std::move(consoleId)),
      ovxSender_(bus),
      environment_(std::move(environment)),
      shareLinkBaseURL_(checkedShareLinkBase(environment_.shareLinkBaseUrl)),
      mainThread_(runtime::SequenceChecker::mainThread(environment_.mainLoop)) {}

// Like the other setters, it assigns first and publishes afterwards, so an observer that reads the
// model at once finds the new value. It publishes even when the value is unchanged. Being public,
// it must be called on the main thread.
void ShareLinkModel::setLinkError(std::optional<ShareLinkError> error) {
    mainThread_.check();
    linkError_ = error;
    objectDidChange();
}

// Replaces the held link as a whole and merges nothing from the earlier one. An empty optional is
// how the model says that the file has no link.
void ShareLinkModel::setShareLink(std::optional<common::QuarnShareLink> link) {
    mainThread_.check();
    shareLink_ = std::move(link);
    objectDidChange();
}

void ShareLinkModel::setItemName(std::optional<std::string> name) {
    mainThread_.check();
    itemName_ = std::move(name);
    objectDidChange();
}

void ShareLinkModel::setLoading(bool loading) {
    mainThread_.check();
    isLoading_ = loading;
    objectDidChange();
}

std::optional<std::string> ShareLinkModel::shareURL() const {
    if (!shareLink_) {
        return std::nullopt;
    }
    // Joined with no separator and no escaping, which works because the checked base ends in a
    // slash: a base ending in "/s/" and the token "abc" give a URL ending in "/s/abc".
    return shareLinkBaseURL_ + shareLink_->token;
}

std::optional<std::string> ShareLinkModel::expiryDisplayText() const {
    if (!shareLink_ || !shareLink_->expiresAt) {
        return std::nullopt;
    }
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function that does the formatting.
    return quarn::expiryDisplayText(*shareLink_->expiresAt);
}

asio::awaitable<void> ShareLinkModel::load() {
    // loadOn is static and takes the shared_ptr as a parameter, so the pointer is stored in the
    // coroutine frame; a member coroutine would keep just a raw `this`. If no shared_ptr owns the
    // model, shared_from_this() throws here, at the call, and not when the result is awaited. The
    // other operations are built the same way.
    return runVoidOnMainLoop(runtime::MainExecutor(environment_.mainLoop), loadOn(shared_from_this()));
}

asio::awaitable<bool> ShareLinkModel::checkShareLinkFeature(ShareLinkOperation operation) {
    return runOnMainLoop(runtime::MainExecutor(environment_.mainLoop),
                         checkFeatureOn(shared_from_this(), operation));
}

asio::awaitable<bool> ShareLinkModel::refreshLinkForEditing() {
    return runOnMainLoop(runtime::MainExecutor(environment_.mainLoop), refreshOn(shared_from_this()));
}

asio::awaitable<void> ShareLinkModel::createShareLink(common::QuarnShareLinkParams params) {
    return runVoidOnMainLoop(runtime::MainExecutor(environment_.mainLoop),
                             createOn(shared_from_this(), std::move(params)));
}

asio::awaitable<void> ShareLinkModel::updateShareLink(common::QuarnShareLinkParams params) {
    return runVoidOnMainLoop(runtime::MainExecutor(environment_.mainLoop),
                             updateOn(shared_from_this(), std::move(params)));
}

asio::awaitable<void> ShareLinkModel::deleteShareLink() {
    return runVoidOnMainLoop(runtime::MainExecutor(environment_.mainLoop), deleteOn(shared_from_this()));
}

// Awaited directly by the operations below, which are on the main loop already. On false the error
// is published, but the caller must still reset isLoading if it had set it.
asio::awaitable<bool> ShareLinkModel::checkFeatureOn(std::shared_ptr<ShareLinkModel> self,
                                                     ShareLinkOperation operation) {
    self->mainThread_.check();
    auto called = co_await callOnPool(self->environment_.pool.executor(),
                                      self->service_->getShareLinkInfo(self->consoleId_));
    auto& response = called.response;
    auto& thrown = called.thrown;
    self->mainThread_.check();
    // A timeout is not singled out here: whatever was thrown shows as serverError(0), unlike in
    // refreshOn, updateOn and deleteOn, which go through unansweredCallError.
    if (!response) {
        QuarnLog::error(LogTag::mainApp,
                        "ShareLinkModel: getShareLinkInfo failed: " + shareLinkFailureText(thrown));
        self->setLinkError(ShareLinkError::serverError(0));
        co_return false;
    }
    if (!response->success) {
        self->setLinkError(ShareLinkError::fromStatus(response->errorCode, operation));
        co_return false;
    }
    // An empty body skips the decode and an undecodable one is caught, so both leave `info` unset
    // and meet in the single test below.
    std::optional<common::QuarnShareLinkFeatureInfo> info;
    if (!response->data.empty()) {
        try {
            info = common::QuarnShareLinkFeatureInfo::decode(response->data);
        } catch (const common::ShareLinkDecodeError&) {
        }
    }
    if (!info) {
        self->setLinkError(ShareLinkError::serverError(0));
        co_return false;
    }
    if (!info->enabled) {
        self->setLinkError(ShareLinkError::disabled(operation));
        co_return false;
    }
    co_return true;
}

// Runs for load() and again at the end of a successful update. Each way out has to set isLoading
// back to false, or the window would stay busy.
asio::awaitable<void> ShareLinkModel::loadOn(std::shared_ptr<ShareLinkModel> self) {
    self->mainThread_.check();
    self->setLoading(true);
    self->setLinkError(std::nullopt);

    const bool allowed = co_await checkFeatureOn(self, ShareLinkOperation::create);
    // A refusal leaves the link and the name as they were; checkFeatureOn has already published
    // the reason.
    if (!allowed) {
        self->setLoading(false);
        co_return;
    }

    // Both reads start now and run together; the item's answer is taken first.
    const auto pool = self->environment_.pool.executor();
    // Both tasks are started before either is joined, so the wait is about that of the slower one:
    // reads of 2 and 3 seconds take about 3, not 5.
    auto itemRead = runtime::spawn(pool, self->service_->getItemMetadata(self->consoleId_, self->fileId_));
    auto linksRead = runtime::spawn(pool, self->service_->getFileShareLinks(self->consoleId_, self->fileId_));

    std::optional<SDKHTTPResponse> item;
    std::exception_ptr itemFailure;
    // The joins have a try block each. With a shared one, a failed item read would skip the join
    // of the links and lose their answer.
    try {
        item = co_await runtime::join(std::move(itemRead));
    } catch (...) {
        itemFailure = std::current_exception();
    }
    std::optional<SDKHTTPResponse> links;
    std::exception_ptr linksFailure;
    try {
        links = co_await runtime::join(std::move(linksRead));
    } catch (...) {
        linksFailure = std::current_exception();
    }
    self->mainThread_.check();

    // Only a thrown error is logged here. A failed status or an empty body passes both branches,
    // and the name stays as it was.
    if (!item) {
        QuarnLog::warn(LogTag::mainApp,
                       "ShareLinkModel: getItemMetadata failed: " + shareLinkFailureText(itemFailure));
    } else if (hasBody(*item)) {
        try {
            self->setItemName(common::QuarnItemResponse::decode(item->data).name);
        } catch (const common::QuarnItemDecodeError&) {
            // An undecodable item leaves the name as it was.
        }
    }

    // Reads shareLink_ when it is called, so it must run after setShareLink, or it would log the
    // link held before this load.
    const auto loaded = [&self] {
        QuarnLog::info(LogTag::mainApp,
                       "ShareLinkModel: loaded link=" +
                           (self->shareLink_ ? firstTwenty(self->shareLink_->id) : std::string("none")) +
                           " for file=" + firstTwenty(self->fileId_));
    };
    // Unlike the name, the link does not survive a failed read: every outcome except a decoded
    // list with an entry clears it.
    if (!links) {
        self->setShareLink(std::nullopt);
        QuarnLog::warn(LogTag::mainApp,
                       "ShareLinkModel: getFileShareLinks failed: " + shareLinkFailureText(linksFailure));
    } else if (hasBody(*links)) {
        try {
            auto list = common::QuarnShareLinkListResponse::decode(links->data);
            // The first entry is the one held, and later ones are ignored. The right-hand side is
            // spelled out as an optional because the two arms of the conditional need a common
            // type with std::nullopt.
            self->setShareLink(list.shares.empty()
                                   ? std::nullopt
                                   : std::optional<common::QuarnShareLink>(list.shares.front()));
            loaded();
        } catch (const common::ShareLinkDecodeError& error) {
            self->setShareLink(std::nullopt);
            QuarnLog::warn(LogTag::mainApp,
                           std::string("ShareLinkModel: getFileShareLinks failed: ") + error.what());
        }
    } else {
        // A failed status also lands here, not just an empty body. Both are logged as link=none,
        // without a warning.
        self->setShareLink(std::nullopt);
        loaded();
    }
    // Comes after the link is set. The other way round, the model would publish a moment with
    // neither loading nor a link, the state in which the view offers the create form.
    self->setLoading(false);
}

// isLoading is not touched, so a view that shows the link is not marked busy while the list is
// read again.
asio::awaitable<bool> ShareLinkModel::refreshOn(std::shared_ptr<ShareLinkModel> self) {
    self->mainThread_.check();
    self->setLinkError(std::nullopt);

    auto called = co_await callOnPool(self->environment_.pool.executor(),
                                      self->service_->getFileShareLinks(self->consoleId_, self->fileId_));
    auto& response = called.response;
    auto& thrown = called.thrown;
    self->mainThread_.check();

    // Shared by the two ways to get no usable list: the call threw, or its body could not be
    // decoded.
    const auto failed = [&self](const std::exception_ptr& error) {
        self->setLinkError(unansweredCallError(error));
        QuarnLog::error(LogTag::mainApp,
                        "ShareLinkModel: refreshLinkForEditing failed: " + shareLinkFailureText(error));
    };
    if (!response) {
        failed(thrown);
        co_return false;
    }
    if (!response->success) {
        self->setLinkError(ShareLinkError::fromStatus(response->errorCode, ShareLinkOperation::update));
        co_return false;
    }
    // Returns false with no error set, so a caller can't take false to mean that linkError holds a
    // reason.
    if (response->data.empty()) {
        self->setShareLink(std::nullopt);
        co_return false;
    }
    std::optional<common::QuarnShareLinkListResponse> list;
    try {
        list = common::QuarnShareLinkListResponse::decode(response->data);
    } catch (const common::ShareLinkDecodeError&) {
        // current_exception() gives the decode error just while this handler runs, so it has to be
        // taken here.
        failed(std::current_exception());
        co_return false;
    }
    self->setShareLink(list->shares.empty() ? std::nullopt
                                            : std::optional<common::QuarnShareLink>(list->shares.front()));
    // Must follow setShareLink, since the log line sets the raw expiry beside the one decoded into
    // the held link.
    self->logRefreshDiagnostic(response->data);
    co_return self->shareLink_.has_value();
}

// Logs the first share's member names and its expiry, both raw and decoded. For a first share
// {"id":"a","expiresAt":null} and no decoded expiry the line has keys=["expiresAt", "id"]
// expiresAt(raw)=null decoded=nil. The other members appear by name, without their values.
void ShareLinkModel::logRefreshDiagnostic(const std::string& body) const {
    // With the last argument false, bad JSON gives a discarded value instead of an exception, so
    // this log line can't make the refresh fail.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return;
    }
    const auto shares = json.find("shares");
    if (shares == json.end() || !shares->is_array() || shares->empty()) {
        return;
    }
    // One entry that is not an object, wherever it stands in the list, drops the whole line,
    // although just the first is described.
    for (const auto& element : *shares) {
        if (!element.is_object()) {
            return;
        }
    }
    const auto& first = shares->front();
    // An indent of -1 keeps the value on one line. The replace handler substitutes invalid UTF-8,
    // where the default would throw.
    const auto compact = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // An object's members are kept in code-point order of their names.
    std::string keys = "[";
    for (auto member = first.begin(); member != first.end(); ++member) {
        keys += (keys.size() > 1 ? ", " : "") + compact(nlohmann::json(member.key()));
    }
    keys += "]";
    const auto raw = first.find("expiresAt");
    // "nil" means that the member is absent and "null" that it was sent as JSON null. A raw string
    // keeps its quotes, while the decoded text has none.
    const std::string rawText = raw == first.end() ? "nil" : compact(*raw);
    const std::string decoded =
        shareLink_ && shareLink_->expiresAt ? *shareLink_->expiresAt : std::string("nil");
    QuarnLog::info(LogTag::mainApp, "ShareLinkModel: refresh keys=" + keys + " expiresAt(raw)=" + rawText +
                                        " decoded=" + decoded);
}

asio::awaitable<void> ShareLinkModel::createOn(std::shared_ptr<ShareLinkModel> self,
                                               common::QuarnShareLinkParams params) {
    self->mainThread_.check();
    self->setLoading(true);
    self->setLinkError(std::nullopt);

    const bool allowed = co_await checkFeatureOn(self, ShareLinkOperation::create);
    if (!allowed) {
        self->setLoading(false);
        co_return;
    }

    // Pre-check: a link the console already lists for this file is shown instead of creating another.
    // A failure is ignored: the create goes on.
    const auto listed =
        co_await callOnPool(self->environment_.pool.executor(),
                            self->service_->getFileShareLinks(self->consoleId_, self->fileId_));
    // `thrown` is not looked at or logged; an unset response simply skips the block below.
    const auto& existing = listed.response;
    self->mainThread_.check();
    if (existing && hasBody(*existing)) {
        std::optional<common::QuarnShareLinkListResponse> list;
        try {
            list = common::QuarnShareLinkListResponse::decode(existing->data);
        } catch (const common::ShareLinkDecodeError&) {
        }
        if (list) {
            // The file id is compared for each entry, so a listed link that belongs to another
            // file does not stop the create.
            for (const auto& link : list->shares) {
                if (link.fileId == self->fileId_) {
                    // The link is stored before the error, so whoever reacts to alreadyExists
                    // finds the link in place.
                    self->setShareLink(link);
                    self->setLinkError(ShareLinkError::alreadyExists());
                    self->setLoading(false);
                    co_return;
                }
            }
        }
    }

    auto called = co_await callOnPool(
        self->environment_.pool.executor(),
        self->service_->createShareLink(self->consoleId_, self->fileId_, 0, std::move(params)));
    auto& response = called.response;
    auto& failure = called.thrown;
    self->mainThread_.check();

    if (response && !response->success) {
        self->setLinkError(ShareLinkError::fromStatus(response->errorCode, ShareLinkOperation::create));
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("ShareLinkModel: createShareLink errorCode=", response->errorCode));
        self->setLoading(false);
        co_return;
    }
    // From here a call that threw and a body that could not be decoded are treated alike:
    // `created` stays empty and `failure` holds the reason.
    std::optional<common::QuarnShareLinkCreateResponse> created;
    if (response) {
        try {
            created = common::QuarnShareLinkCreateResponse::decode(response->data);
        } catch (const common::ShareLinkDecodeError&) {
            failure = std::current_exception();
        }
    }
    if (!created) {
        std::optional<ShareLinkError> error;
        // `failure` can't be null here, since either the call or the decode has thrown. It is
        // rethrown to choose by type: a QuarnError has its own mapping for a create, and anything
        // else becomes a timeout or serverError(0).
        try {
            std::rethrow_exception(failure);
        } catch (const common::QuarnError& quarnError) {
            error = shareLinkError(quarnError, ShareLinkOperation::create);
        } catch (...) {
            error = unansweredCallError(failure);
        }
        self->setLinkError(error);
        QuarnLog::error(LogTag::mainApp,
                        "ShareLinkModel: createShareLink failed: " + shareLinkFailureText(failure));
        self->setLoading(false);
        co_return;
    }

    // Just these four fields are copied from the create answer. Expiry, access limit and password
    // flag keep their initial values until the links are read again, which the view does before it
    // opens the edit form.
    common::QuarnShareLink link;
    link.id = created->id;
    link.shareType = created->shareType;
    link.token = created->token;
    link.fileId = created->fileId;
    self->setShareLink(link);
    QuarnLog::info(LogTag::mainApp, "ShareLinkModel: created link=" + firstTwenty(link.id));
    // shareURL() builds on the held link, so this has to follow setShareLink. The notice below
    // says that the link was copied, so it comes after the pasteboard.
    if (const auto url = self->shareURL()) {
        auto& pasteboard = self->environment_.pasteboard;
        pasteboard.clearContents();
        pasteboard.setString(*url, platform::pasteboardTypeString);
    }
    self->postNotice("sharelink.notify.linkCreated", "%@ Link Created and Copied.", self->appDisplayName());
    self->setLoading(false);
}

// When it returns a link, isLoading is still true and the caller must reset it on every way out.
asio::awaitable<std::optional<common::QuarnShareLink>> ShareLinkModel::beginLinkChange(
    std::shared_ptr<ShareLinkModel> self, ShareLinkOperation operation) {
    self->mainThread_.check();
    if (!self->shareLink_) {
        co_return std::nullopt;
    }
    // A copy, because another operation may replace shareLink_ while this one waits. The change
    // then still goes to the link that was held when the user asked for it.
    const common::QuarnShareLink taken = *self->shareLink_;
    self->setLoading(true);
    self->setLinkError(std::nullopt);

    const bool allowed = co_await checkFeatureOn(self, operation);
    if (!allowed) {
        self->setLoading(false);
        co_return std::nullopt;
    }
    co_return taken;
}

asio::awaitable<void> ShareLinkModel::updateOn(std::shared_ptr<ShareLinkModel> self,
                                               common::QuarnShareLinkParams params) {
    const auto change = co_await beginLinkChange(self, ShareLinkOperation::update);
    // Empty means no link or a refused check. Both leave nothing to undo, so the caller just
    // returns.
    if (!change) {
        co_return;
    }
    // Refers into `change`, which lives in the coroutine frame and so stays valid across the
    // awaits below.
    const common::QuarnShareLink& taken = *change;

    auto called =
        co_await callOnPool(self->environment_.pool.executor(),
                            self->service_->updateShareLink(self->consoleId_, taken.id, std::move(params)));
    auto& response = called.response;
    auto& thrown = called.thrown;
    self->mainThread_.check();

    if (!response) {
        self->setLinkError(unansweredCallError(thrown));
        QuarnLog::error(LogTag::mainApp,
                        "ShareLinkModel: updateShareLink failed: " + shareLinkFailureText(thrown));
        self->setLoading(false);
        co_return;
    }
    // The held link is kept when the console refuses, so the user can correct the values and try
    // again.
    if (!response->success) {
        self->setLinkError(ShareLinkError::fromStatus(response->errorCode, ShareLinkOperation::update));
        self->setLoading(false);
        co_return;
    }
    // The reload clears the error and runs its own feature check, so an error found after this
    // operation may come from the reload and not from the update.
    QuarnLog::info(LogTag::mainApp, "ShareLinkModel: updated link=" + firstTwenty(taken.id));
    // The reload ends with isLoading false; until then it stays true.
    co_await loadOn(self);
}

asio::awaitable<void> ShareLinkModel::deleteOn(std::shared_ptr<ShareLinkModel> self) {
    const auto change = co_await beginLinkChange(self, ShareLinkOperation::remove);
    if (!change) {
        co_return;
    }
    const common::QuarnShareLink& taken = *change;
    // The notice's title is read before the call.
    const std::string title = self->appDisplayName();

    auto called = co_await callOnPool(self->environment_.pool.executor(),
                                      self->service_->deleteShareLink(self->consoleId_, taken.id));
    auto& response = called.response;
    auto& thrown = called.thrown;
    self->mainThread_.check();

    // Three outcomes: done, refused with a status, and no answer at all. The last two keep the
    // link and post the same notice; they differ in the error shown, and just the last writes an
    // error line.
    if (response && response->success) {
        self->setShareLink(std::nullopt);
        QuarnLog::info(LogTag::mainApp, "ShareLinkModel: deleted link=" + firstTwenty(taken.id));
        self->postNotice("sharelink.notify.linkDeleted", "%@ Share Link Deleted.", title);
    } else if (response) {
        self->setLinkError(ShareLinkError::fromStatus(response->errorCode, ShareLinkOperation::remove));
        self->postNotice("sharelink.notify.linkDeleteFailed", "Failed to delete %@ Share Link.", title);
    } else {
        self->setLinkError(unansweredCallError(thrown));
        QuarnLog::error(LogTag::mainApp,
                        "ShareLinkModel: deleteShareLink failed: " + shareLinkFailureText(thrown));
        self->postNotice("sharelink.notify.linkDeleteFailed", "Failed to delete %@ Share Link.", title);
    }
    // In the success case the link is already gone, so until this line the view's state is loading
    // without a link, which shows the spinner and not the create form.
    self->setLoading(false);
}

// The name is read when the notice is posted, not when the operation began. With the name "a.pdf"
// the English created notice reads "a.pdf Link Created and Copied."; without a name the
// placeholder is filled with nothing.
void ShareLinkModel::postNotice(std::string_view key, std::string_view english, const std::string& title) {
    const auto message =
        LocalizedText::format(LocalizedText::localized(key, english), itemName_.value_or(""));
    ovxSender_.postMessage(title, message);
}

}  // namespace quarn

/*
 * Plays the part of a console service for tests: operations answer from outcomes that the test
 * queued or set as defaults, and calls are kept as text. An operation takes its outcome, records
 * its call, waits for a scripted delay on the executor's timers, then returns or throws.
 * Connection queries read maps that connect, disconnect and the LAN operations update. Console
 * events go to the registered handlers on a separate thread, and emitEvent returns when they have
 * run. One mutex guards the scripts, records and maps; it is not held across a co_await or while
 * an event handler runs.
 */
#include "support/fake_quarn_service.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <stdexcept>

#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_binding.hpp"

namespace quarn::testing {
namespace {

// The names must match the strings that the operations below pass to take(). Queries such as
// getConnectionState and actions such as cancelTask are absent because setters of their own, not
// outcomes, decide what they return.
constexpr std::array<std::string_view, 26> kScriptedOperations{
    "connect",          "disconnect",         "getSyncRank",
    "getRootChildren",  "getServiceSettings", "enumerateChanges",
    "enumerateItems",   "getItemMetadata",    "getThumbnail",
    "createFolder",     "modifyItem",         "deleteItem",
    "downloadFile",     "fetchContent",       "uploadFile",
    "enableLan",        "disableLan",         "probe",
    "getQuota",         "getStoragePools",    "getStorage",
    "getShareLinkInfo", "getFileShareLinks",  "createShareLink",
    "updateShareLink",  "deleteShareLink",
};

// The operations whose contract says that they never fail.
constexpr std::array<std::string_view, 4> kNeverFailing{"disableLan", "probe", "getQuota", "getStoragePools"};

// Rejects a bad script where the test writes it. A misspelt name would otherwise fill a queue that
// no operation reads, and the test would see the default outcome without a hint.
void requireScriptable(const std::string& operation, const ScriptedOutcome& outcome) {
    if (std::find(kScriptedOperations.begin(), kScriptedOperations.end(), operation) ==
        kScriptedOperations.end()) {
        throw std::invalid_argument("FakeQuarnService has no scripted operation \"" + operation + "\"");
    }
    // The four operations in this list wait through recordAndWait and do not look at the error, so
    // a scripted one would be lost unnoticed.
    if (outcome.error &&
        std::find(kNeverFailing.begin(), kNeverFailing.end(), operation) != kNeverFailing.end()) {
        throw std::invalid_argument("FakeQuarnService: \"" + operation + "\" never fails");
    }
}

std::string text(const std::optional<std::string>& value) {
    return value ? *value : "<none>";
}

// An argument of type const char* would land here, since pointer to bool is a standard conversion
// and beats building an optional string; pass a std::string or an optional instead.
std::string text(bool value) {
    return value ? "true" : "false";
}

std::string text(common::QuarnFileOperation action) {
    switch (action) {
        case common::QuarnFileOperation::rename:
            return "rename";
        case common::QuarnFileOperation::move:
            return "move";
        case common::QuarnFileOperation::renameAndMove:
            return "renameAndMove";
    }
    return std::to_string(static_cast<int>(action));
}

// "name=value name=value".
std::string describe(std::initializer_list<std::pair<std::string_view, std::string>> arguments) {
    // With fileId f1 and limit 10 the result is "fileId=f1 limit=10"; the order is that of the
    // list, so tests that compare whole strings depend on it.
    std::string out;
    for (const auto& [name, value] : arguments) {
        if (!out.empty()) {
            out += ' ';
        }
        out.append(name).append("=").append(value);
    }
    return out;
}

// Arms a sleep of `delay`, then runs `armed` before the caller waits.
template <class Token>
auto sleepThen(runtime::TimerRef timers, std::shared_ptr<runtime::TaskState> task, runtime::Duration delay,
               std::function<void()> armed, Token&& token) {
    // async_initiate hands the lambda the completion handler made from the token. The lambda
    // requests the sleep first and calls armed() second, so what armed() does can rely on a sleep
    // that was already asked for.
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [timers = std::move(timers), task = std::move(task), delay, armed = std::move(armed)](auto handler) {
            runtime::asyncSleep(timers, task, delay, std::move(handler));
            armed();
        },
        token);
}

}  // namespace

common::SDKHTTPResponse jsonResponse(int status, std::string body) {
    common::SDKHTTPResponse response;
    // Only 2xx counts as success: 204 gives true, 304 and 500 give false. errorCode holds the
    // status in both cases.
    response.success = status >= 200 && status < 300;
    response.errorCode = status;
    response.data = std::move(body);
    return response;
}

ScriptedOutcome ScriptedOutcome::answering(common::SDKHTTPResponse response) {
    ScriptedOutcome outcome;
    outcome.response = std::move(response);
    return outcome;
}

ScriptedOutcome ScriptedOutcome::enablingLan(common::LANUserToken credential) {
    ScriptedOutcome outcome;
    outcome.lanCredential = std::move(credential);
    return outcome;
}

ScriptedOutcome ScriptedOutcome::probing(std::uint8_t result) {
    ScriptedOutcome outcome;
    outcome.probeOutcome = result;
    return outcome;
}

ScriptedOutcome ScriptedOutcome::answeringQuota(common::QuarnQuotaResult quota) {
    ScriptedOutcome outcome;
    outcome.quota = std::move(quota);
    return outcome;
}

ScriptedOutcome ScriptedOutcome::answeringPools(std::optional<std::vector<common::StoragePoolInfo>> pools) {
    ScriptedOutcome outcome;
    outcome.storagePools = std::move(pools);
    return outcome;
}

ScriptedOutcome ScriptedOutcome::after(runtime::Duration wait) const {
    ScriptedOutcome outcome = *this;
    outcome.delay = wait;
    return outcome;
}

ScriptedOutcome ScriptedOutcome::reporting(std::vector<std::pair<std::uint64_t, std::uint64_t>> steps) const {
    ScriptedOutcome outcome = *this;
    outcome.progress = std::move(steps);
    return outcome;
}

// The thread that delivers console events, as the real client's own thread does.
class FakeQuarnService::EventThread {
  public:
    EventThread() : thread_([this] { run(); }) {}
    ~EventThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    std::thread::id id() const { return thread_.get_id(); }

    // Runs `job` on the thread and waits for it; rethrows what it threw.
    void runAndWait(std::function<void()> job) {
        // Queueing here would deadlock: the thread would wait for a job that only it can run. The
        // nested job runs in place, and what it throws goes straight up to the outer job.
        if (std::this_thread::get_id() == id()) {  // a handler that emits again
            job();
            return;
        }
        // The packaged task stores an exception of the job in its future, from which done.get()
        // rethrows it on the calling thread. Because the caller blocks there, a job may refer to
        // the caller's local variables.
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        done.get();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means that stopping_ is set. Jobs still queued at the stop run
            // first, so no caller is left waiting on a future.
            if (jobs_.empty()) {
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Other threads can queue jobs while this one runs. The packaged task keeps exceptions
            // to itself, so the lock is taken again after a job that threw, and the loop goes on.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

FakeQuarnService::FakeQuarnService() : eventThread_(std::make_unique<EventThread>()) {}

// Defined here and not in the class because unique_ptr can destroy an EventThread only where that
// type is complete.
FakeQuarnService::~FakeQuarnService() = default;

// Queued without a console, the outcome serves whichever console calls the operation next, unless
// that console has an outcome of its own waiting. It is used once.
void FakeQuarnService::script(const std::string& operation, ScriptedOutcome outcome) {
    requireScriptable(operation, outcome);
    std::lock_guard lock(mutex_);
    scripted_[{operation, std::nullopt}].push_back(std::move(outcome));
}

void FakeQuarnService::script(const std::string& operation, const std::string& consoleId,
                              ScriptedOutcome outcome) {
    requireScriptable(operation, outcome);
    std::lock_guard lock(mutex_);
    scripted_[{operation, consoleId}].push_back(std::move(outcome));
}

// Unlike a queued outcome, a default is copied out and not used up. There is one for an operation,
// shared by the consoles, and a second call replaces it.
void FakeQuarnService::setDefault(const std::string& operation, ScriptedOutcome outcome) {
    requireScriptable(operation, outcome);
    std::lock_guard lock(mutex_);
    defaults_[operation] = std::move(outcome);
}

void FakeQuarnService::setCancelTaskResult(bool found) {
    std::lock_guard lock(mutex_);
    cancelTaskResult_ = found;
}

// The state is whatever the test put here; connect() and disconnect() do not touch it. A console
// without one answers 0.
void FakeQuarnService::setConnectionState(const std::string& consoleId, int state) {
    std::lock_guard lock(mutex_);
    connectionStates_[consoleId] = state;
}

void FakeQuarnService::setHadDownloadBytes(const std::string& consoleId, bool flowed) {
    std::lock_guard lock(mutex_);
    downloadBytesFlowed_[consoleId] = flowed;
}

std::vector<RecordedCall> FakeQuarnService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordedCall> FakeQuarnService::calls(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedCall> matching;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
                 [&](const RecordedCall& call) { return call.operation == operation; });
    return matching;
}

std::size_t FakeQuarnService::callCount(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const RecordedCall& call) { return call.operation == operation; });
}

std::size_t FakeQuarnService::callCount(std::string_view operation, std::string_view consoleId) const {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const RecordedCall& call) {
        return call.operation == operation && call.consoleId == consoleId;
    });
}

// Drops the recorded calls alone; queued outcomes, defaults, handlers and connections stay, so a
// test can set up first and then count from zero.
void FakeQuarnService::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeQuarnService::emitEvent(const std::string& consoleId, const std::string& messageType,
                                 const std::string& eventType, const std::string& payload) {
    // The handlers are copied out so that they run with mutex_ free: a handler may call back into
    // the service, which locks it. The copy also fixes who is told: a handler removed during the
    // delivery is still called for this event.
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : handlers_) {
            handlers.push_back(entry.second);
        }
    }
    // Runs the handlers one after another on the event thread and waits, which keeps the captured
    // references valid. An exception from one handler skips the rest and reaches the caller of
    // emitEvent.
    eventThread_->runAndWait([&] {
        for (const auto& handler : handlers) {
            handler(consoleId, messageType, eventType, payload);
        }
    });
}

std::thread::id FakeQuarnService::eventThreadId() const {
    return eventThread_->id();
}

std::vector<std::string> FakeQuarnService::eventHandlerIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : handlers_) {
        ids.push_back(entry.first);
    }
    return ids;
}

void FakeQuarnService::record(std::string operation, std::string consoleId, std::string arguments) {
    record(RecordedCall{std::move(operation), std::move(consoleId), std::move(arguments)});
}

void FakeQuarnService::record(RecordedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Picks what the next call gets: the console's own queue, then the shared queue, then the default,
// then a default-constructed outcome. With A queued for connect on any console and B for connect
// on c1, c1 gets B first and A second, while c2 calling first gets A.
ScriptedOutcome FakeQuarnService::take(const std::string& operation, const std::string& consoleId) {
    std::lock_guard lock(mutex_);
    for (auto key : {QueueKey{operation, consoleId}, QueueKey{operation, std::nullopt}}) {
        const auto queue = scripted_.find(key);
        if (queue != scripted_.end() && !queue->second.empty()) {
            ScriptedOutcome outcome = std::move(queue->second.front());
            queue->second.pop_front();
            return outcome;
        }
    }
    const auto fallback = defaults_.find(operation);
    return fallback != defaults_.end() ? fallback->second : ScriptedOutcome{};
}

// Records the call and waits for the delay, answering true when the wait ran its course or none
// was due, and false when the task was cancelled or the sleep ended with an error. Callers choose
// what false means: play() throws, probe() answers refused, and disableLan(), getQuota() and
// getStoragePools() carry on.
asio::awaitable<bool> FakeQuarnService::recordAndWait(RecordedCall call, runtime::Duration delay) {
    if (delay <= runtime::Duration::zero()) {
        record(std::move(call));
        co_return true;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto task = runtime::taskStateOf(executor);
    // An executor may carry no task, hence the null test. A task already cancelled arms no timer,
    // yet the call is recorded, as the operation was invoked.
    if (task && task->isCancelled()) {
        record(std::move(call));
        co_return false;
    }
    // The call is recorded right after its timer is armed, on the same thread: a test that sees the call and
    // then moves the clock on past the delay always fires it.
    auto timers = runtime::timerServiceOf(executor);
    std::function<void()> armed = [this, &call] { record(std::move(call)); };
    const auto [error] = co_await sleepThen(std::move(timers), std::move(task), delay, std::move(armed),
                                            asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// Runs an outcome for the operations that may fail. Without a delay the order is record, progress,
// result. With one it is progress, record, wait, result, so a test that sees the delayed call in
// calls() knows that its progress steps were already reported.
asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::play(RecordedCall call, ScriptedOutcome outcome,
                                                                ProgressHandler progress) {
    const bool delayed = outcome.delay > runtime::Duration::zero();
    if (!delayed) {
        record(std::move(call));
    }
    if (progress) {
        for (const auto& [completed, total] : outcome.progress) {
            progress(completed, total);
        }
    }
    if (delayed) {
        const bool slept = co_await recordAndWait(std::move(call), outcome.delay);
        // A cancelled wait wins over the scripted result: neither the response nor the scripted
        // error is delivered.
        if (!slept) {
            throw runtime::CancellationError();
        }
    }
    // Thrown last, so a failing call is still recorded and can report progress and take time
    // first.
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return std::move(outcome.response);
}

// The common path of the operations that return a scripted HTTP response. An asio awaitable starts
// when it is awaited, so the outcome is taken and the call recorded then, while the wrappers build
// the argument text earlier, at the call. An operation that is never awaited leaves no record.
asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::answer(std::string operation,
                                                                  std::string consoleId,
                                                                  std::string arguments,
                                                                  ProgressHandler progress) {
    // Must precede the next line, which moves both strings away.
    ScriptedOutcome outcome = take(operation, consoleId);
    RecordedCall call{std::move(operation), std::move(consoleId), std::move(arguments)};
    co_return co_await play(std::move(call), std::move(outcome), std::move(progress));
}

void FakeQuarnService::addEventHandler(std::string clientId, EventHandler handler) {
    // record() locks mutex_ by itself, so it has to finish before this method takes the lock.
    record("addEventHandler", "", describe({{"clientId", clientId}}));
    std::lock_guard lock(mutex_);
    const auto existing = std::find_if(handlers_.begin(), handlers_.end(),
                                       [&](const auto& entry) { return entry.first == clientId; });
    if (existing != handlers_.end()) {
        // A client that registers again keeps its place in the order of delivery; only its handler
        // changes.
        existing->second = std::move(handler);
    } else {
        handlers_.emplace_back(std::move(clientId), std::move(handler));
    }
}

void FakeQuarnService::removeEventHandler(const std::string& clientId) {
    record("removeEventHandler", "", describe({{"clientId", clientId}}));
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == clientId; });
}

asio::awaitable<void> FakeQuarnService::connect(std::string consoleId, std::string token) {
    // Taken before the first suspension, so overlapping connects receive outcomes in the order
    // they started, however long their address lookups take.
    ScriptedOutcome outcome = take("connect", consoleId);
    std::optional<std::string> dialURL;
    const LanDialURLProvider lookup = lanDialURLProvider;  // held here while it runs
    if (lookup) {
        dialURL = co_await lookup(consoleId);
        // Recorded under a name of its own, ahead of the connect entry, so a test can check both
        // the answer and that the lookup came first.
        record("lanDialURLProvider", consoleId, describe({{"answer", text(dialURL)}}));
    }
    RecordedCall call{"connect", consoleId, describe({{"token", token}})};
    // Throws on a scripted error or a cancelled wait, and then the maps below keep what they held.
    co_await play(std::move(call), std::move(outcome), {});
    std::lock_guard lock(mutex_);
    connected_[consoleId] = std::move(token);
    if (dialURL) {
        dialURLs_[consoleId] = std::move(*dialURL);
    } else {
        // A connect without a dial URL clears one left by an earlier connect or enableLan.
        dialURLs_.erase(consoleId);
    }
}

asio::awaitable<void> FakeQuarnService::disconnect(std::string consoleId) {
    ScriptedOutcome outcome = take("disconnect", consoleId);
    RecordedCall call{"disconnect", consoleId, ""};
    co_await play(std::move(call), std::move(outcome), {});
    std::lock_guard lock(mutex_);
    // An empty id stands for all consoles. Its outcome is looked up under the empty id too, then
    // in the shared queue.
    if (consoleId.empty()) {
        connected_.clear();
        dialURLs_.clear();
    } else {
        connected_.erase(consoleId);
        dialURLs_.erase(consoleId);
    }
}

std::map<std::string, std::string> FakeQuarnService::connectedConsoles() {
    record("connectedConsoles", "", "");
    std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<std::string> FakeQuarnService::currentLanDialURL(const std::string& consoleId) {
    record("currentLanDialURL", consoleId, "");
    std::lock_guard lock(mutex_);
    const auto found = dialURLs_.find(consoleId);
    return found != dialURLs_.end() ? std::optional(found->second) : std::nullopt;
}

int FakeQuarnService::getConnectionState(const std::string& consoleId) {
    record("getConnectionState", consoleId, "");
    std::lock_guard lock(mutex_);
    const auto found = connectionStates_.find(consoleId);
    return found != connectionStates_.end() ? found->second : 0;
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getSyncRank(std::string consoleId) {
    return answer("getSyncRank", std::move(consoleId), "");
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getRootChildren(std::string consoleId) {
    return answer("getRootChildren", std::move(consoleId), "");
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getServiceSettings(std::string consoleId,
                                                                              std::string serviceName) {
    return answer("getServiceSettings", std::move(consoleId), describe({{"serviceName", serviceName}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::enumerateChanges(std::string consoleId,
                                                                            std::optional<std::string> anchor,
                                                                            std::int32_t limit,
                                                                            std::int32_t waitSeconds) {
    return answer("enumerateChanges", std::move(consoleId),
                  describe({{"anchor", text(anchor)},
                            {"limit", std::to_string(limit)},
                            {"waitSeconds", std::to_string(waitSeconds)}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::enumerateItems(std::string consoleId,
                                                                          std::string fileId,
                                                                          std::int32_t limit,
                                                                          std::optional<std::string> cursor,
                                                                          bool recursive) {
    return answer("enumerateItems", std::move(consoleId),
                  describe({{"fileId", fileId},
                            {"limit", std::to_string(limit)},
                            {"cursor", text(cursor)},
                            {"recursive", text(recursive)}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getItemMetadata(std::string consoleId,
                                                                           std::string fileId) {
    return answer("getItemMetadata", std::move(consoleId), describe({{"fileId", fileId}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getThumbnail(std::string consoleId,
                                                                        std::string fileId) {
    return answer("getThumbnail", std::move(consoleId), describe({{"fileId", fileId}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::createFolder(std::string consoleId,
                                                                        std::string parentId,
                                                                        std::string name) {
    return answer("createFolder", std::move(consoleId), describe({{"parentId", parentId}, {"name", name}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::modifyItem(
    std::string consoleId, std::string fileId, common::QuarnFileOperation action,
    std::optional<std::string> name, std::optional<std::string> parentId, std::optional<std::string> mtag) {
    return answer("modifyItem", std::move(consoleId),
                  describe({{"fileId", fileId},
                            {"action", text(action)},
                            {"name", text(name)},
                            {"parentId", text(parentId)},
                            {"mtag", text(mtag)}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::deleteItem(std::string consoleId,
                                                                      std::string fileId,
                                                                      std::optional<std::string> ctag,
                                                                      std::optional<std::string> anchor) {
    return answer("deleteItem", std::move(consoleId),
                  describe({{"fileId", fileId}, {"ctag", text(ctag)}, {"anchor", text(anchor)}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::downloadFile(
    std::string consoleId, std::string fileId, std::string localPath, std::uint64_t fileSize,
    std::optional<std::string> ctag, std::string operationId, ProgressHandler progress) {
    // No file is written: localPath only appears in the record. The handler receives the steps
    // scripted with reporting(), whose numbers need not match fileSize.
    return answer("downloadFile", std::move(consoleId),
                  describe({{"fileId", fileId},
                            {"localPath", localPath},
                            {"fileSize", std::to_string(fileSize)},
                            {"ctag", text(ctag)},
                            {"operationId", operationId}}),
                  std::move(progress));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::fetchContent(
    std::string consoleId, std::string fileId, std::uint64_t startByte, std::uint64_t endByte,
    std::optional<std::string> ctag, std::string operationId) {
    // The range is recorded but not applied, so the response holds the scripted bytes whatever
    // startByte and endByte say.
    return answer("fetchContent", std::move(consoleId),
                  describe({{"fileId", fileId},
                            {"startByte", std::to_string(startByte)},
                            {"endByte", std::to_string(endByte)},
                            {"ctag", text(ctag)},
                            {"operationId", operationId}}));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::uploadFile(
    std::string consoleId, std::string parentId, std::string name, std::string filePath,
    std::uint64_t fileSize, std::optional<std::string> ctag, std::optional<std::string> modifyTime,
    bool ifNotExists, std::string operationId, ProgressHandler progress) {
    // filePath is not opened, and ifNotExists and ctag cause no conflict by themselves; a test
    // scripts the conflict response it wants.
    return answer("uploadFile", std::move(consoleId),
                  describe({{"parentId", parentId},
                            {"name", name},
                            {"filePath", filePath},
                            {"fileSize", std::to_string(fileSize)},
                            {"ctag", text(ctag)},
                            {"modifyTime", text(modifyTime)},
                            {"ifNotExists", text(ifNotExists)},
                            {"operationId", operationId}}),
                  std::move(progress));
}

bool FakeQuarnService::cancelTask(const std::string& consoleId, const std::string& taskId) {
    // Stops nothing: a delayed operation keeps waiting after this. The return value is the one
    // kept by setCancelTaskResult, whatever the task id.
    record("cancelTask", consoleId, describe({{"taskId", taskId}}));
    std::lock_guard lock(mutex_);
    return cancelTaskResult_;
}

void FakeQuarnService::cancelAllInFlightRequests(const std::string& consoleId) {
    record("cancelAllInFlightRequests", consoleId, "");
}

asio::awaitable<common::LANUserToken> FakeQuarnService::enableLan(std::string consoleId,
                                                                  std::string baseURL) {
    ScriptedOutcome outcome = take("enableLan", consoleId);
    RecordedCall call{"enableLan", consoleId, describe({{"baseURL", baseURL}})};
    // Passes a copy, as lanCredential is read from the outcome afterwards.
    co_await play(std::move(call), outcome, {});
    std::optional<common::LANUserToken> credential = outcome.lanCredential;
    const LanCredentialProvider lookup = lanCredentialProvider;
    // The scripted credential wins, and the provider is asked only without one. With neither, the
    // call fails before the dial URL is changed.
    if (!credential && lookup) {
        credential = lookup(consoleId);
    }
    if (!credential) {
        throw common::SDKError(common::SDKErrorCode::invalidArgument, "The console has no LAN credential.");
    }
    std::lock_guard lock(mutex_);
    dialURLs_[consoleId] = std::move(baseURL);
    co_return std::move(*credential);
}

asio::awaitable<void> FakeQuarnService::disableLan(std::string consoleId) {
    const ScriptedOutcome outcome = take("disableLan", consoleId);
    RecordedCall call{"disableLan", consoleId, ""};
    // The result is ignored: the URL is dropped even when the wait was cancelled, since this
    // operation reports no failure.
    co_await recordAndWait(std::move(call), outcome.delay);
    std::lock_guard lock(mutex_);
    dialURLs_.erase(consoleId);
}

asio::awaitable<std::uint8_t> FakeQuarnService::probe(std::string consoleId, std::string baseURL) {
    const ScriptedOutcome outcome = take("probe", consoleId);
    RecordedCall call{"probe", consoleId, describe({{"baseURL", baseURL}})};
    const bool completed = co_await recordAndWait(std::move(call), outcome.delay);
    // A cancelled wait answers refused, so the scripted outcome counts only when the delay ran
    // out.
    co_return completed ? outcome.probeOutcome : common::LanProbeOutcome::refused;
}

bool FakeQuarnService::hadDownloadBytes(const std::string& consoleId, std::chrono::duration<double> within) {
    // to_string writes six decimals, so a window of 2.5 seconds is recorded as "within=2.500000".
    // The window does not affect the answer, which is false for a console never set.
    record("hadDownloadBytes", consoleId, describe({{"within", std::to_string(within.count())}}));
    std::lock_guard lock(mutex_);
    const auto found = downloadBytesFlowed_.find(consoleId);
    return found != downloadBytesFlowed_.end() && found->second;
}

asio::awaitable<common::QuarnQuotaResult> FakeQuarnService::getQuota(std::string consoleId) {
    ScriptedOutcome outcome = take("getQuota", consoleId);
    RecordedCall call{"getQuota", consoleId, ""};
    // The result is ignored here too: after a cancelled wait the scripted quota is returned.
    co_await recordAndWait(std::move(call), outcome.delay);
    co_return std::move(outcome.quota);
}

asio::awaitable<std::optional<std::vector<common::StoragePoolInfo>>> FakeQuarnService::getStoragePools(
    std::string consoleId) {
    ScriptedOutcome outcome = take("getStoragePools", consoleId);
    RecordedCall call{"getStoragePools", consoleId, ""};
    co_await recordAndWait(std::move(call), outcome.delay);
    co_return std::move(outcome.storagePools);
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getStorage(std::string consoleId) {
    return answer("getStorage", std::move(consoleId), "");
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getShareLinkInfo(std::string consoleId) {
    return answer("getShareLinkInfo", std::move(consoleId), "");
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::getFileShareLinks(std::string consoleId,
                                                                             std::string fileId) {
    return answer("getFileShareLinks", std::move(consoleId), describe({{"fileId", fileId}}));
}

namespace {

// Shares the format of the pair version above, so its text can be appended to other arguments.
// Recipients ann and bob give "recipients=[ann,bob]", and no recipients give "recipients=[]".
std::string describe(const common::QuarnShareLinkParams& params) {
    std::string recipients;
    for (const auto& recipient : params.recipients) {
        recipients += (recipients.empty() ? "" : ",") + recipient;
    }
    return describe({{"expiresAt", text(params.expiresAt)},
                     {"accessLimit", std::to_string(params.accessLimit)},
                     {"password", text(params.password)},
                     {"recipients", "[" + recipients + "]"}});
}

}  // namespace

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::createShareLink(
    std::string consoleId, std::string fileId, std::int32_t shareKind, common::QuarnShareLinkParams params) {
    return answer(
        "createShareLink", std::move(consoleId),
        describe({{"fileId", fileId}, {"shareKind", std::to_string(shareKind)}}) + " " + describe(params));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::updateShareLink(
    std::string consoleId, std::string linkId, common::QuarnShareLinkParams params) {
    return answer("updateShareLink", std::move(consoleId),
                  describe({{"linkId", linkId}}) + " " + describe(params));
}

asio::awaitable<common::SDKHTTPResponse> FakeQuarnService::deleteShareLink(std::string consoleId,
                                                                           std::string linkId) {
    return answer("deleteShareLink", std::move(consoleId), describe({{"linkId", linkId}}));
}

}  // namespace quarn::testing

/*
 * Builds the world the console client tests run in: a folder of served files, a console simulator
 * with its own certificate authority, and a client set up to trust it. The constructor works in
 * that order because the simulator serves the files and the client needs the simulator's address
 * and authority file. The client's hooks append to vectors guarded by `mutex_`, and the accessors
 * hand out copies for the tests to poll with `waitFor`. Timers run on `clock_`, which moves on
 * only when a test advances it, for instance through `advanceUntil`.
 */
#include "console_client_fixture.hpp"

#include <fstream>

#include "common/log/quarn_log.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "sim_certificates.hpp"

namespace quarn::testing {
namespace {

// Takes the URL by value, so it lives in the coroutine's own frame. A coroutine lambda would read
// its captures from the lambda object, which may be gone by the time the coroutine runs.
asio::awaitable<std::optional<std::string>> answerWith(std::optional<std::string> url) {
    co_return url;
}

}  // namespace

ConsoleClientTest::ConsoleClientTest() {
    std::filesystem::create_directories(served() / "Docs" / "Sub");
    std::filesystem::create_directories(served() / "Photos");
    writeServed("Docs/hello.txt", "hello world");
    writeServed("Photos/pic.png", std::string(4096, 'p'));
    // One MiB (1048576 bytes) with a pattern that repeats every 251 bytes: 0, 31, 62 and so on,
    // with byte 9 being 279 % 251 = 28. Since 251 doesn't divide any power of two, blocks of such
    // a size swapped or written at a wrong offset change the content.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 % 251);
    }
    writeServed("Photos/big.bin", big);

    tools::ConsoleSimConfig config;
    config.consoleId = kConsoleId;
    config.token = kToken;
    config.lanUser = kLanUser;
    config.lanToken = kLanToken;
    config.root = served();
    config.certificates = tools::SimCertificates::generate(kConsoleId);
    caFile_ = xdg_.root() / "console-ca.pem";
    // The client reads the authority from a file, so it has to be written before `makeClient`
    // below.
    tools::writePrivateText(caFile_, config.certificates.caCertificate);
    sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));

    environment_.settings.remoteRelayUrl = sim_->relayBaseUrl();
    environment_.settings.consoleCaFile = caFile_.string();
    makeClient(testOptions());
}

// The client goes first, while the simulator it talks to is still there. Its hooks also use
// `mutex_` and the vectors, which outlive this body.
ConsoleClientTest::~ConsoleClientTest() {
    client_.reset();
    sim_.reset();
}

void ConsoleClientTest::SetUp() {
    common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug, false);
}

void ConsoleClientTest::TearDown() {
    common::QuarnLog::shutdown();
}

// A zero interval turns the keep-alive pings off, so that a test can move virtual time on without
// the event channel being taken for silent. Tests of the pings set their own interval.
common::ConsoleClientOptions ConsoleClientTest::testOptions() {
    common::ConsoleClientOptions options;
    options.keepAliveInterval = runtime::Duration::zero();
    return options;
}

void ConsoleClientTest::makeClient(common::ConsoleClientOptions options) {
    // The old client is destroyed before its successor is created, so the two never run side by
    // side. Hooks belong to the client and are installed again; the providers from `useLan()` are
    // not, so call it after this.
    client_.reset();
    client_ = common::ConsoleClient::create(environment_, options);
    installHooks();
}

// The hooks may run on the client's threads while the test reads the vectors, so each takes
// `mutex_`. They capture `this` and so must not outlive the fixture.
void ConsoleClientTest::installHooks() {
    client_->onConsoleReconnected = [this](const std::string& consoleId) {
        std::lock_guard lock(mutex_);
        reconnects_.push_back(consoleId);
    };
    client_->onLanUnauthorized = [this](const std::string& consoleId) {
        std::lock_guard lock(mutex_);
        lanUnauthorized_.push_back(consoleId);
    };
    client_->onUploadSucceeded = [this](const std::string& consoleId) {
        std::lock_guard lock(mutex_);
        uploadsSucceeded_.push_back(consoleId);
    };
    client_->onQuotaRefused = [this](const std::string& consoleId,
                                     const std::optional<std::string>& quarnId) {
        std::lock_guard lock(mutex_);
        quotaRefusals_.emplace_back(consoleId, quarnId);
    };
    client_->addEventHandler("test", [this](const std::string& consoleId, const std::string& messageType,
                                            const std::string& eventType, const std::string& payload) {
        std::lock_guard lock(mutex_);
        // The thread id is taken inside the handler, which lets tests check where events are
        // delivered.
        events_.push_back(SeenEvent{consoleId, messageType, eventType, payload, std::this_thread::get_id()});
    });
}

// Returns no value both when `action` succeeds and when it throws something other than an
// `SDKError`. Comparing the result with an expected code fails in either case.
std::optional<common::SDKErrorCode> ConsoleClientTest::sdkErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const common::SDKError& error) {
        return error.code();
    } catch (...) {
    }
    return std::nullopt;
}

bool ConsoleClientTest::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return clock_.runUntil(condition, limit);
}

// Checks before each advance, so a condition that already holds moves no time, and once more after
// the last. With a step of 5 s and 8 steps, virtual time moves by at most 40 s over nine checks of
// up to 100 ms each.
bool ConsoleClientTest::advanceUntil(const std::function<bool()>& condition, runtime::Duration step,
                                     int steps) {
    for (int i = 0; i < steps; ++i) {
        if (clock_.runUntil(condition, std::chrono::milliseconds(100))) {
            return true;
        }
        clock_.advance(step);
    }
    return clock_.runUntil(condition, std::chrono::milliseconds(100));
}

void ConsoleClientTest::connect() {
    run(client_->connect(kConsoleId, kToken));
}

// Sets the providers on the current client only, with copies of the URL and credential. Call it
// before `connect()` for the LAN to be tried there.
void ConsoleClientTest::useLan(std::optional<common::LANUserToken> credential) {
    const std::string url = sim_->lanBaseUrl();
    client_->lanDialURLProvider = [url](std::string) { return answerWith(url); };
    client_->lanCredentialProvider = [credential](const std::string&) { return credential; };
}

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// parent folder has to exist: a stream that fails to open raises no error here.
void ConsoleClientTest::writeServed(const std::string& relativePath, const std::string& content) const {
    std::ofstream(served() / relativePath, std::ios::binary | std::ios::trunc) << content;
}

std::string ConsoleClientTest::idOf(const std::string& relativePath) {
    return tools::SimFileTree::idFor(relativePath);
}

std::filesystem::path ConsoleClientTest::transferDir() const {
    return common::SharedTransferPaths(environment_).directory();
}

// Matches by prefix, so a target with a longer path or a query string after `prefix` counts too.
// The result keeps the simulator's order.
std::vector<tools::SimRecordedRequest> ConsoleClientTest::requestsTo(const std::string& prefix) const {
    std::vector<tools::SimRecordedRequest> found;
    for (auto& request : sim_->requests()) {
        if (request.target.starts_with(prefix)) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

std::vector<std::string> ConsoleClientTest::reconnects() const {
    std::lock_guard lock(mutex_);
    return reconnects_;
}

std::vector<std::string> ConsoleClientTest::lanUnauthorized() const {
    std::lock_guard lock(mutex_);
    return lanUnauthorized_;
}

std::vector<std::string> ConsoleClientTest::uploadsSucceeded() const {
    std::lock_guard lock(mutex_);
    return uploadsSucceeded_;
}

std::vector<std::pair<std::string, std::optional<std::string>>> ConsoleClientTest::quotaRefusals() const {
    std::lock_guard lock(mutex_);
    return quotaRefusals_;
}

// Returns a copy made under the lock, so a test can index it freely while more events arrive. Two
// calls may therefore see different lengths.
std::vector<ConsoleClientTest::SeenEvent> ConsoleClientTest::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace quarn::testing

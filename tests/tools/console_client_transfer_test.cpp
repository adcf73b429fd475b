/*
 * Exercises a console client's downloads and uploads end to end against a simulated console,
 * comparing what lands on disk on either side. Each test scripts the console's state, runs a
 * transfer through `client_`, then checks the response or the SDK error, the folder's contents and
 * the progress reports. A console's refusal comes back as a response carrying its status, while a
 * broken, cancelled, stalled or misdirected transfer ends in an SDK error. Time limits are tested
 * by advancing `clock_`, and transfers that must be caught midway are started first and finished
 * later.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"

namespace quarn::testing {
namespace {

using common::SDKErrorCode;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so comparing two missing files would
// pass; the tests compare against content known to exist.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Hidden and temporary files are listed too, which is what lets the tests detect leftovers. A
// missing folder throws.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ConsoleClientTransferTest : public ConsoleClientTest {
  protected:
    // The base fixture must be set up before `connect()` can use it. The tests put their targets
    // and staged files in `op`, so it has to exist beforehand.
    void SetUp() override {
        ConsoleClientTest::SetUp();
        connect();
        std::filesystem::create_directories(transferDir() / "op");
    }

    // Progress reports, from the client's threads.
    struct Progress {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        // Lets the test thread poll how far a transfer has come without taking the mutex that
        // guards `steps`.
        std::atomic<std::uint64_t> latest{0};

        // The handler captures `this`, so the Progress has to outlive the transfer; the tests
        // declare it before starting one.
        common::QuarnService::ProgressHandler handler() {
            return [this](std::uint64_t done, std::uint64_t total) {
                std::lock_guard lock(mutex);
                steps.emplace_back(done, total);
                latest = done;
            };
        }
    };
};

TEST_F(ConsoleClientTransferTest, ADownloadAppearsWholeUnderItsNameWithProgress) {
    const auto target = transferDir() / "op" / "big.bin";
    EXPECT_FALSE(client_->hadDownloadBytes(kConsoleId, 30s));
    Progress progress;
    // The size passed is the file's full 1048576 bytes and the ctag is the one the console holds
    // now, so the precondition matches.
    const auto response = run(client_->downloadFile(
        kConsoleId, idOf("Photos/big.bin"), target.string(), 1 << 20,
        sim_->tree().item(idOf("Photos/big.bin"))->ctag(), "op-download", progress.handler()));
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.taskId, "op-download");
    EXPECT_EQ(readFile(target), readFile(served() / "Photos" / "big.bin"));
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"big.bin"})
        << "no temporary file is left";
    // Stops the test here when nothing was reported, since `back()` on an empty vector is
    // undefined.
    ASSERT_FALSE(progress.steps.empty());
    EXPECT_EQ(progress.steps.back(), (std::pair<std::uint64_t, std::uint64_t>{1 << 20, 1 << 20}));
    // Pairs compare by bytes done first, so with an unchanging total this means progress never
    // goes backwards.
    EXPECT_TRUE(std::is_sorted(progress.steps.begin(), progress.steps.end()));
    EXPECT_TRUE(client_->hadDownloadBytes(kConsoleId, 30s));
    // One second beyond the 30s window, so the same question now gets the opposite answer.
    clock_.advance(31s);
    EXPECT_FALSE(client_->hadDownloadBytes(kConsoleId, 30s));
}

TEST_F(ConsoleClientTransferTest, AFailedDownloadLeavesNothingBehind) {
    const auto target = transferDir() / "op" / "hello.txt";
    // The outdated ctag makes the console answer 412, which arrives as an ordinary response rather
    // than an exception.
    const auto refused = run(client_->downloadFile(kConsoleId, idOf("Docs/hello.txt"), target.string(), 11,
                                                   "stale-ctag", "op-stale", {}));
    EXPECT_EQ(refused.errorCode, 412);
    EXPECT_FALSE(refused.data.empty()) << "the refusal's body is the answer's, not the file's";

    // The status is 200 but only 3 of the 11 expected bytes arrive, so success cannot be judged by
    // the status alone.
    sim_->state().apply(
        {{"command", "fault"}, {"route", "content"}, {"status", 200}, {"body", "hel"}, {"truncated", true}});
    EXPECT_EQ(sdkErrorOf([&] {
                  run(client_->downloadFile(kConsoleId, idOf("Docs/hello.txt"), target.string(), 11,
                                            std::nullopt, "op-short", {}));
              }),
              SDKErrorCode::transport);
    // Checked after both failures, so it covers the refused and the cut-off download.
    EXPECT_TRUE(namesIn(target.parent_path()).empty());
}

TEST_F(ConsoleClientTransferTest, CancellingADownloadByItsTaskIdMidwayLeavesNoFile) {
    // The console stops after 614400 of 1048576 bytes. The wait below asks for 524288, which is
    // reachable, yet the download cannot complete before it is cancelled.
    sim_->state().apply({{"command", "stallContent"}, {"afterBytes", 600 * 1024}});
    const auto target = transferDir() / "op" / "big.bin";
    Progress progress;
    auto download = start(client_->downloadFile(kConsoleId, idOf("Photos/big.bin"), target.string(), 1 << 20,
                                                std::nullopt, "op-7", progress.handler()));
    ASSERT_TRUE(waitFor([&] { return progress.latest >= 512 * 1024; })) << "bytes are flowing";
    // A cancel must match both the console and the task; a mismatch in either returns false and
    // leaves the download running for the real cancel.
    EXPECT_FALSE(client_->cancelTask(kConsoleId, "op-unknown"));
    EXPECT_FALSE(client_->cancelTask("other-console", "op-7"));
    EXPECT_TRUE(client_->cancelTask(kConsoleId, "op-7"));
    EXPECT_EQ(sdkErrorOf([&] { finish(download); }), SDKErrorCode::cancelled);
    EXPECT_TRUE(namesIn(target.parent_path()).empty());
    EXPECT_FALSE(client_->cancelTask(kConsoleId, "op-7")) << "it is no longer in flight";
}

TEST_F(ConsoleClientTransferTest, AStalledTransferEndsAfterItsIdleLimit) {
    sim_->state().apply({{"command", "stallContent"}, {"afterBytes", 300 * 1024}});
    Progress progress;
    const auto target = transferDir() / "op" / "big.bin";
    auto download = start(client_->downloadFile(kConsoleId, idOf("Photos/big.bin"), target.string(), 1 << 20,
                                                std::nullopt, "op-idle", progress.handler()));
    ASSERT_TRUE(waitFor([&] { return progress.latest >= 256 * 1024; }));
    // 59s without bytes must not end the transfer, and 2s more, 61s in all, must. The short run in
    // between gives a premature timeout the chance to show itself.
    clock_.advance(59s);
    EXPECT_FALSE(clock_.runUntil([&] { return download.isFinished(); }, 50ms));
    clock_.advance(2s);
    EXPECT_EQ(sdkErrorOf([&] { finish(download); }), SDKErrorCode::timeout);
    EXPECT_TRUE(namesIn(target.parent_path()).empty());
}

TEST_F(ConsoleClientTransferTest, PathsOutsideTheTransferAreaAreRefusedBeforeAnythingIsWritten) {
    const auto outside = xdg_.root() / "outside";
    std::filesystem::create_directories(outside);
    // A path through this link looks as if it lies inside the transfer area but resolves outside
    // it, so comparing path prefixes as text would not catch it.
    std::filesystem::create_directory_symlink(outside, transferDir() / "link");
    std::ofstream(outside / "staged.bin") << "secret";
    // In order: a plain outside path, one that climbs out with `..`, one through the link, a
    // relative one, and the transfer folder itself, which is no file inside it.
    const std::vector<std::string> targets{
        (outside / "file.bin").string(),
        (transferDir() / "op" / ".." / ".." / "escape.bin").string(),
        (transferDir() / "link" / "file.bin").string(),
        "relative/file.bin",
        transferDir().string(),
    };
    for (const auto& target : targets) {
        EXPECT_EQ(sdkErrorOf([&] {
                      run(client_->downloadFile(kConsoleId, idOf("Docs/hello.txt"), target, 11, std::nullopt,
                                                "op", {}));
                  }),
                  SDKErrorCode::invalidArgument)
            << target;
    }
    // Uploads are held to the same rule for the file they read. The size 6 matches the staged
    // content, so only the location can be the reason for the refusal.
    for (const auto& source : std::vector<std::string>{(outside / "staged.bin").string(),
                                                       (transferDir() / "link" / "staged.bin").string()}) {
        EXPECT_EQ(sdkErrorOf([&] {
                      run(client_->uploadFile(kConsoleId, idOf("Docs"), "up.bin", source, 6, std::nullopt,
                                              std::nullopt, false, "op", {}));
                  }),
                  SDKErrorCode::invalidArgument)
            << source;
    }
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"staged.bin"});
    EXPECT_TRUE(requestsTo("/v1/items").empty()) << "nothing reached the console";
}

TEST_F(ConsoleClientTransferTest, AnUploadSendsTheStagedFileAndReportsSuccessOrAQuotaRefusal) {
    const std::string content(700 * 1024, 'u');
    const auto staged = transferDir() / "op" / "staged.bin";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the upload reads it.
    std::ofstream(staged, std::ios::binary) << content;
    Progress progress;
    const auto response =
        run(client_->uploadFile(kConsoleId, idOf("Docs"), "uploaded.bin", staged.string(), content.size(),
                                std::nullopt, "2026-01-02T03:04:05Z", true, "op-up", progress.handler()));
    // `errorCode` carries the HTTP status on success too, here 201.
    EXPECT_EQ(response.errorCode, 201) << response.data;
    EXPECT_EQ(readFile(served() / "Docs" / "uploaded.bin"), content);
    EXPECT_EQ(progress.steps.back(),
              (std::pair<std::uint64_t, std::uint64_t>{content.size(), content.size()}));
    EXPECT_EQ(uploadsSucceeded(), std::vector<std::string>{kConsoleId});
    const auto seen = requestsTo("/v1/items/" + idOf("Docs") + "/content").at(0);
    EXPECT_EQ(seen.method, "PUT");
    // The colons of the time are percent-encoded, and the `true` argument appears as
    // `ifNotExists`.
    EXPECT_EQ(seen.target,
              "/v1/items/" + idOf("Docs") +
                  "/content?name=uploaded.bin&modifyTime=2026-01-02T03%3A04%3A05Z&ifNotExists=true");

    // The name now exists, so the same condition gives 409. The later counts show that this is
    // neither a success nor a quota refusal.
    EXPECT_EQ(run(client_->uploadFile(kConsoleId, idOf("Docs"), "uploaded.bin", staged.string(),
                                      content.size(), std::nullopt, std::nullopt, true, "op-again", {}))
                  .errorCode,
              409);

    // 716800 bytes exceed the limit of 1000. The upload goes to `Docs/Sub`, but the hook is given
    // the identifier of `Docs`, which holds the quota.
    sim_->state().apply({{"command", "quota"}, {"quarn", "Docs"}, {"limit", 1000}});
    const auto refused =
        run(client_->uploadFile(kConsoleId, idOf("Docs/Sub"), "more.bin", staged.string(), content.size(),
                                std::nullopt, std::nullopt, false, "op-quota", {}));
    EXPECT_EQ(refused.errorCode, 507);
    EXPECT_EQ(quotaRefusals(),
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{kConsoleId, idOf("Docs")}}));
    EXPECT_EQ(uploadsSucceeded().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(served() / "Docs" / "Sub" / "more.bin"));

    // A refusal that no quarn explains reaches the hook without a quarn identifier.
    sim_->state().apply({{"command", "quota"}, {"quarn", "Docs"}, {"limit", 0}});
    // The limit of 0 does not refuse anything by itself: once this switch is off again, the same
    // upload succeeds under it.
    sim_->state().apply({{"command", "refuseUploads"}, {"enabled", true}});
    EXPECT_EQ(run(client_->uploadFile(kConsoleId, idOf("Docs"), "small.bin", staged.string(), content.size(),
                                      std::nullopt, std::nullopt, false, "op-refused", {}))
                  .errorCode,
              507);
    EXPECT_EQ(quotaRefusals(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                   {kConsoleId, idOf("Docs")}, {kConsoleId, std::nullopt}}));
    EXPECT_FALSE(std::filesystem::exists(served() / "Docs" / "small.bin"));

    sim_->state().apply({{"command", "refuseUploads"}, {"enabled", false}});
    EXPECT_EQ(run(client_->uploadFile(kConsoleId, idOf("Docs"), "small.bin", staged.string(), content.size(),
                                      std::nullopt, std::nullopt, false, "op-accepted", {}))
                  .errorCode,
              201);
    EXPECT_EQ(uploadsSucceeded(), (std::vector<std::string>{kConsoleId, kConsoleId}));
}

}  // namespace
}  // namespace quarn::testing

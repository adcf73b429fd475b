/*
 * Checks how the controller reacts when console c1 refuses an upload for quota or accepts one. The
 * first suite runs a table of cases, each on a fresh controller, and compares log lines, the
 * number of getQuota calls and the per-console refusal maps. The second keeps the fixture's
 * controller and follows the same events out to the banners on the bus and the recovery signals on
 * the File Provider domain. In both, the getQuota answer is set before the upload is reported,
 * because handling a refusal can start a quota pass that reads it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "status_fixture.hpp"

namespace quarn {
namespace {

using common::QuarnQuotaResult;
using testing::ScriptedOutcome;

// One upload outcome reported by the console client: a refusal (with the quarn identifier it named, if
// any) or an accepted upload.
struct UploadOutcome {
    bool refused = true;
    std::optional<std::string> quarnId;
};

UploadOutcome refusedUpload(std::optional<std::string> quarnId = std::nullopt) {
    return {true, std::move(quarnId)};
}
UploadOutcome acceptedUpload() {
    return {false, std::nullopt};
}

class QuotaRefusalsTest : public testing::StatusFixture {
  protected:
    // Each upload is handled to its end before the next starts, since runOnMain waits for the
    // task. The order in a case's upload list is therefore the order the controller sees.
    void run(const UploadOutcome& upload) {
        if (upload.refused) {
            runOnMain(controller_->handleQuotaRefusal("c1", upload.quarnId));
        } else {
            runOnMain(controller_->handleUploadSucceeded("c1"));
        }
    }
};

TEST_F(QuotaRefusalsTest, RefusalsAndSuccesses) {
    // Beta stands in the first list and Alpha in the second, and both count as being at 90 %.
    // Gamma appears only in the identifier map, so qc is a known quarn below the limit, while qz
    // is in no list at all.
    const QuarnQuotaResult alphaBetaAtNinety{
        {"Beta"}, {"Alpha"}, {{"qa", "Alpha"}, {"qb", "Beta"}, {"qc", "Gamma"}}};
    struct Case {
        const char* name;
        std::optional<QuarnQuotaResult> knownQuota;
        std::vector<UploadOutcome> uploads;
        std::vector<std::string> lines;  // each expected once
        // How many getQuota calls the uploads cause together. A repeated refusal that changes
        // nothing adds none, so qa twice gives 1, while qa then qb gives 2.
        std::size_t passes;
        // An empty set is not the same as none: it means a refusal is on record but no quarn could
        // be named.
        std::optional<std::set<std::string>> refusedNames;  // none: no record
        // The identifier as the client reported it, kept even when it matches no known quarn, as
        // with qz.
        std::optional<std::string> storedQuarnId;
    };
    const Case cases[] = {
        {"the same quarn twice: the second only renews the time",
         alphaBetaAtNinety,
         {refusedUpload("qa"), refusedUpload("qa")},
         {"Upload refused for quota on console c1; attributed to Alpha"},
         1,
         std::set<std::string>{"Alpha"},
         "qa"},
        {"quarn A then quarn B: both pass, the names follow B",
         alphaBetaAtNinety,
         {refusedUpload("qa"), refusedUpload("qb")},
         {"Upload refused for quota on console c1; attributed to Alpha",
          "Upload refused for quota on console c1; attributed to Beta"},
         2,
         std::set<std::string>{"Beta"},
         "qb"},
        {"no identifier after one: only the time, the identifier stays",
         alphaBetaAtNinety,
         {refusedUpload("qa"), refusedUpload()},
         {"Upload refused for quota on console c1; attributed to Alpha"},
         1,
         std::set<std::string>{"Alpha"},
         "qa"},
        {"no identifier: every quarn at 90 %, sorted",
         alphaBetaAtNinety,
         {refusedUpload()},
         {"Upload refused for quota on console c1; attributed to Alpha, Beta"},
         1,
         std::set<std::string>{"Alpha", "Beta"},
         std::nullopt},
        {"a known quarn below 90 %: no names",
         alphaBetaAtNinety,
         {refusedUpload("qc")},
         {"Upload refused for quota on console c1; no quarn at 90%, the file does not fit"},
         1,
         std::set<std::string>{},
         "qc"},
        {"an unknown identifier: every quarn at 90 %",
         alphaBetaAtNinety,
         {refusedUpload("qz")},
         {"Upload refused for quota on console c1; attributed to Alpha, Beta"},
         1,
         std::set<std::string>{"Alpha", "Beta"},
         "qz"},
        {"no quota known yet",
         std::nullopt,
         {refusedUpload("qa")},
         {"Upload refused for quota on console c1; no quarn at 90%, the file does not fit"},
         1,
         std::set<std::string>{},
         "qa"},
        {"a success after a refusal: the record goes and a pass runs",
         alphaBetaAtNinety,
         {refusedUpload("qa"), acceptedUpload()},
         {"Upload refused for quota on console c1; attributed to Alpha",
          "Upload succeeded on console c1; quota refusal cleared"},
         2,
         std::nullopt,
         std::nullopt},
        {"a success without a refusal: nothing",
         alphaBetaAtNinety,
         {acceptedUpload()},
         {},
         0,
         std::nullopt,
         std::nullopt},
    };
    // One connection serves every case, because the service is shared by all the controllers made
    // in the loop.
    runOnMain(service_->connect("c1", "token"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The passes read the same quota as the refusal saw.
        service_->setDefault("getQuota",
                             ScriptedOutcome::answeringQuota(c.knownQuota.value_or(QuarnQuotaResult{})));
        // A new controller starts without any refusal on record, so no case inherits the one
        // before. The fixture wired only its own first controller, so the service and the disk
        // have to be set again here.
        controller_ = std::make_shared<QuarnAppController>(context());
        controller_->quarnService = service_;
        controller_->localStorageMonitor = disk_;
        // Written straight into the map because no poll runs before the first upload. Without a
        // known quota the entry stays absent, and the pass then reads an empty result.
        if (c.knownQuota) {
            controller_->lastQuotaByConsole["c1"] = *c.knownQuota;
        }
        // The log keeps growing through the loop and several cases expect the same text, so only
        // the increase during this case can be compared.
        std::map<std::string, int> before;
        for (const auto& line : c.lines) {
            before[line] = logCount(line);
        }
        // Totals by prefix catch a line the case does not list, such as a second refusal line when
        // qa is refused twice.
        const int refusedLinesBefore = logCount("Upload refused for quota");
        const int succeededLinesBefore = logCount("Upload succeeded on console");
        // Drops the calls of earlier cases, so that the getQuota count below belongs to this
        // case's uploads alone.
        service_->clearCalls();
        for (const auto& upload : c.uploads) {
            run(upload);
        }
        int expectedRefusedLines = 0;
        int expectedSucceededLines = 0;
        for (const auto& line : c.lines) {
            EXPECT_EQ(logCount(line) - before[line], 1) << line;
            expectedRefusedLines += line.starts_with("Upload refused") ? 1 : 0;
            expectedSucceededLines += line.starts_with("Upload succeeded") ? 1 : 0;
        }
        EXPECT_EQ(logCount("Upload refused for quota") - refusedLinesBefore, expectedRefusedLines);
        EXPECT_EQ(logCount("Upload succeeded on console") - succeededLinesBefore, expectedSucceededLines);
        EXPECT_EQ(service_->callCount("getQuota"), c.passes) << "one quota pass per change";
        const auto names = controller_->quotaRefusedConsoles.find("c1");
        // A missing entry becomes nullopt, which keeps "no record" apart from a record with an
        // empty set of names.
        EXPECT_EQ(names != controller_->quotaRefusedConsoles.end()
                      ? std::optional<std::set<std::string>>(names->second)
                      : std::nullopt,
                  c.refusedNames);
        const auto quarnId = controller_->refusedQuarnIdByConsole.find("c1");
        EXPECT_EQ(quarnId != controller_->refusedQuarnIdByConsole.end()
                      ? std::optional<std::string>(quarnId->second)
                      : std::nullopt,
                  c.storedQuarnId);
        // The time exists exactly when the name record does, even if that record is empty, and a
        // successful upload removes both.
        EXPECT_EQ(controller_->lastQuotaRefusalAt.contains("c1"), c.refusedNames.has_value());
    }
}

class QuotaRefusalBannersTest : public testing::StatusFixture {
  protected:
    // Links console c1 to the domain quarn_c1 and gives it the name Office, which the banner
    // titles show. The domain must also be registered, since the recovery signals are read from
    // its manager.
    QuotaRefusalBannersTest() {
        controller_->consoleToDomainMap = {{"c1", "quarn_c1"}};
        controller_->lastQuarnConsoles = std::map<std::string, std::string>{{"quarn_c1", "Office"}};
        addDomain(domain_);
        runOnMain(service_->connect("c1", "token"));
    }

    void quota(QuarnQuotaResult result) {
        service_->setDefault("getQuota", ScriptedOutcome::answeringQuota(std::move(result)));
    }

    // Counts only the resolved signals that carry exactly this error domain and code, so signals
    // for other errors do not disturb the tests.
    std::size_t recoverySignals() {
        std::size_t count = 0;
        for (const auto& call : fileProvider_.managerForDomain(domain_)->callsNamed("signalErrorResolved")) {
            count += call.arguments == std::vector<std::string>{"NSFileProviderErrorDomain", "-1003"} ? 1 : 0;
        }
        return count;
    }

    const platform::FileProviderDomain domain_{"quarn_c1", "Office"};
};

TEST_F(QuotaRefusalBannersTest, ARefusalOnAQuarnBelowNinetyShowsTheReducedLimit) {
    // Alpha is known but in neither list, so the refusal cannot be explained by a full quarn and
    // the reduced limit banner is expected.
    quota({{}, {}, {{"qa", "Alpha"}}});
    runOnMain(controller_->handleQuotaRefusal("c1", "qa"));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.limitreduced c1"});
    EXPECT_EQ(lastPost("storage.quota.limitreduced")->title(), "Reduced Storage Limit for Alpha on Office");

    runOnMain(controller_->handleUploadSucceeded("c1"));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"clear storage.quota.limitreduced c1"});
    // The signal may come after the handler has ended, so the loop is run until it shows up.
    EXPECT_TRUE(clock_.runUntil([&] { return recoverySignals() == 1; }));
}

TEST_F(QuotaRefusalBannersTest, RefusedNamesJoinTheQuarnFullBannerUntilTheyDropBelowNinety) {
    quota({{}, {"Alpha"}, {{"qa", "Alpha"}}});
    runOnMain(controller_->pollQuota());
    // Banners are read only after both the poll and the refusal, so the single post expected
    // covers the two steps together.
    runOnMain(controller_->handleQuotaRefusal("c1", "qa"));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.quarnfull c1"});
    EXPECT_EQ(lastPost("storage.quota.quarnfull")->title(), "Alpha Is Full");

    // Alpha leaves the list, and the next poll alone ends the refusal: no successful upload is
    // needed.
    quota({{}, {}, {{"qa", "Alpha"}}});
    runOnMain(controller_->pollQuota());
    EXPECT_EQ(logCount("Quota refusal on console c1 cleared: Alpha dropped below 90%"), 1);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"clear storage.quota.quarnfull c1"});
    EXPECT_TRUE(clock_.runUntil([&] { return recoverySignals() == 1; }));
}

TEST_F(QuotaRefusalBannersTest, AConsoleThatLeftLosesItsRefusalWithoutALineAndItsBanner) {
    quota({{}, {"Alpha"}, {{"qa", "Alpha"}}});
    runOnMain(controller_->pollQuota());
    runOnMain(controller_->handleQuotaRefusal("c1", "qa"));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.quarnfull c1"});

    disconnectConsole("c1");
    // The records are checked after the poll that follows the disconnect. All four maps must lose
    // c1, or a later connection would start with old data.
    runOnMain(controller_->pollQuota());
    EXPECT_FALSE(controller_->quotaRefusedConsoles.contains("c1"));
    EXPECT_FALSE(controller_->lastQuotaRefusalAt.contains("c1"));
    EXPECT_FALSE(controller_->refusedQuarnIdByConsole.contains("c1"));
    EXPECT_FALSE(controller_->lastQuotaByConsole.contains("c1"));
    // The text stops before the reason, so a cleared line with any reason would be counted.
    EXPECT_EQ(logCount("Quota refusal on console c1 cleared"), 0);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"clear storage.quota.quarnfull c1"});
    EXPECT_TRUE(clock_.runUntil([&] { return recoverySignals() == 1; }));
}

TEST_F(QuotaRefusalBannersTest, AFullPoolTakesPrecedenceOverTheRefusal) {
    // A single pool with 10 of 10 is the full case here. The same quota without it leads to the
    // reduced limit banner in the first test of this suite.
    service_->setDefault("getStoragePools",
                         ScriptedOutcome::answeringPools(std::vector<common::StoragePoolInfo>{{3, 10, 10}}));
    quota({{}, {}, {{"qa", "Alpha"}}});
    runOnMain(controller_->handleQuotaRefusal("c1", "qa"));
    // A refusal without an identifier after one that had it only renews the time, so still just
    // one banner is posted.
    runOnMain(controller_->handleQuotaRefusal("c1", std::nullopt));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    EXPECT_EQ(lastPost("storage.quota.full")->title(), "Orvex Quarn Storage Space Is Full.")
        << "one pool only";
}

}  // namespace
}  // namespace quarn

/*
 * Dials four peers that must be turned down and then the genuine simulated console, checking each
 * answer of LanTransportManager::dialURL. The fixture's own dialURL helper spawns the manager's
 * coroutine on the virtual clock's pool and moves time on until it has finished. The answers are
 * read together with the requests both consoles recorded. Those records add up over the test, so
 * order matters: the checks that no credential was seen must come before enableLan, the first step
 * meant to send one over LAN.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/network/lan_credential_gate.hpp"
#include "console_client_fixture.hpp"
#include "lan/lan_transport_manager.hpp"
#include "lan/lan_transport_status.hpp"
#include "sim_certificates.hpp"
#include "support/fake_network.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// The LAN transport manager over the real console client and a stand-in console: the LAN credential goes
// only to a console that answered the unauthenticated probe as itself.
class LanDialProbeTest : public testing::ConsoleClientTest {
  protected:
    LanDialProbeTest() {
        // The gate reads the same virtual clock the manager's timers come from, so its idea of now
        // moves with the time the test advances.
        common::LanCredentialGate gate([timers = clock_.timers().ref()] { return timers.now(); });
        manager_ = std::make_shared<LanTransportManager>(
            client_, std::move(gate), nullptr,
            LanTransportManager::Services{clock_.pool().makeStrand(), clock_.loop(), clock_.timers(), nullptr,
                                          std::make_shared<testing::ScriptedNameLookup>(), status_});
    }
    // Lets go of the manager while status_ and the base fixture's clock and client, which it was
    // built over, still exist.
    ~LanDialProbeTest() override { manager_.reset(); }

    // The dial hook's answer for one candidate, advancing virtual time through the probes' time limits.
    std::optional<std::string> dialURL(const std::string& candidate) {
        std::optional<std::string> answer;
        // Kept apart from the answer, because an empty answer is a valid outcome too and could not
        // tell "refused" from "not finished yet".
        bool done = false;
        // The coroutine takes parameters instead of captures: they live in its own frame, so the
        // manager and the URL stay valid while it is suspended.
        const auto ask = [](std::shared_ptr<LanTransportManager> manager, std::string url,
                            std::optional<std::string>* out, bool* finished) -> asio::awaitable<void> {
            std::vector<std::string> candidates(1, std::move(url));
            *out = co_await manager->dialURL(kConsoleId, std::move(candidates));
            *finished = true;
        };
        runtime::spawn(clock_.pool().executor(), ask(manager_, candidate, &answer, &done));
        EXPECT_TRUE(advanceUntil([&] { return done; }, 2s, 20)) << candidate;
        return answer;
    }

    // Whether any request the console received carried the access token or the LAN credential on its LAN
    // port.
    bool credentialReachedLan() const {
        for (const auto& request : sim_->requests()) {
            // Requests over the relay are left out: connect() goes that way, and a token seen
            // there says nothing about the LAN port.
            if (request.listener == "lan" && (request.headers.contains("authorization") ||
                                              request.headers.contains("x-quarn-lan-credential"))) {
                return true;
            }
        }
        return false;
    }

    LanTransportStatus status_;
    std::shared_ptr<LanTransportManager> manager_;
};

TEST_F(LanDialProbeTest, OnlyTheConsoleAnsweringAsItselfGetsADialURLAndNoOtherPeerSeesACredential) {
    // Gives the client a LAN credential from the start, so that its absence from the recorded
    // requests means it was held back.
    client_->lanCredentialProvider = [](const std::string&) {
        return std::optional<common::LANUserToken>(common::LANUserToken{kLanUser, kLanToken});
    };
    connect();  // over the relay
    tools::ConsoleSimConfig foreignConfig;
    foreignConfig.consoleId = "another-console";
    foreignConfig.token = kToken;
    foreignConfig.root = served();
    // Made out to the foreign console's own id, so it cannot verify when kConsoleId is dialled.
    foreignConfig.certificates = tools::SimCertificates::generate("another-console");
    tools::ConsoleSimServer foreign(std::move(foreignConfig));

    struct Case {
        const char* name;
        std::optional<nlohmann::json> command;
        std::string candidate;
    };
    // The third case goes to the genuine listener with its matching certificate and fakes just the
    // health body, so it fails on the id in the answer alone. The last one gets no answer at all
    // and ends through the probe's time limit.
    const std::vector<Case> cases{
        {"no listener", std::nullopt, "https://127.0.0.1:1"},
        {"a console of another id and certificate", std::nullopt, foreign.lanBaseUrl()},
        {"an answer naming another console",
         nlohmann::json{{"command", "fault"},
                        {"route", "health"},
                        {"status", 200},
                        {"body", R"({"consoleId":"another-console"})"}},
         sim_->lanBaseUrl()},
        {"a silent console", nlohmann::json{{"command", "delay"}, {"route", "health"}, {"milliseconds", -1}},
         sim_->lanBaseUrl()},
    };
    for (const auto& c : cases) {
        // A fault or delay set by one case must not answer the probe of the next.
        sim_->state().apply({{"command", "clearFaults"}});
        if (c.command) {
            sim_->state().apply(*c.command);
        }
        EXPECT_EQ(dialURL(c.candidate), std::nullopt) << c.name;
    }
    EXPECT_FALSE(credentialReachedLan());
    EXPECT_TRUE(foreign.requests().empty()) << "its certificate does not verify: no request reaches it";

    // Ends the silence the last case left behind; the same URL that was just refused must now be
    // returned.
    sim_->state().apply({{"command", "clearFaults"}});
    EXPECT_EQ(dialURL(sim_->lanBaseUrl()), sim_->lanBaseUrl());
    EXPECT_FALSE(credentialReachedLan()) << "the probe itself carries no credential";

    // Over LAN only once enableLan's session check has passed at that console.
    run(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
    // Also shows that credentialReachedLan can find a credential, which gives the earlier false
    // results their weight.
    EXPECT_TRUE(credentialReachedLan());
    foreign.stop();
}

}  // namespace
}  // namespace quarn

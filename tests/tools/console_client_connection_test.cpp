/*
 * Runs the console client against a simulated console and checks how it connects, picks between
 * the relay and the LAN route, and reports refusals. A test usually calls `connect()`, acts on the
 * client through `run`, then compares the client's own view (state, dial URL, held tokens) with
 * the requests the simulator recorded. The simulator is steered by JSON commands, so a token
 * change, a fault or a delay has to be applied before the call it should affect. Recorded requests
 * pile up until `clearRequests()`, and tests that look at the first entry after a route change
 * clear them beforehand. Hooks report from other threads and are polled with `waitFor` where they
 * may lag.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/ipc/base64.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"
#include "sim_certificates.hpp"

namespace quarn::testing {
namespace {

using common::ConsoleConnectionState;
using common::LanProbeOutcome;
using common::SDKErrorCode;
using namespace std::chrono_literals;

class ConsoleClientConnectionTest : public ConsoleClientTest {};

// Follows one console from unknown to held and back. No LAN provider is set, so the session must
// go through the relay and `currentLanDialURL` stays empty.
TEST_F(ConsoleClientConnectionTest, ConnectHoldsTheConsoleWithItsTokenUntilDisconnected) {
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::disconnected);
    connect();

    EXPECT_EQ(client_->connectedConsoles(), (std::map<std::string, std::string>{{kConsoleId, kToken}}));
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::remote);
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return reconnects() == std::vector<std::string>{kConsoleId}; }))
        << "a connect is a reconnect for the hooks";
    // The record holds the word `present` for a credential header, so this checks that the header
    // was sent and not what it contained. Exactly one session request is allowed per connect.
    const auto sessions = requestsTo("/v1/session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].listener, "relay");
    EXPECT_EQ(sessions[0].method, "POST");
    EXPECT_EQ(sessions[0].headers.at("authorization"), "present");
    EXPECT_FALSE(sessions[0].headers.contains("x-quarn-lan-credential"))
        << "no LAN credential through the relay";
    EXPECT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1; }));

    run(client_->disconnect(kConsoleId));
    EXPECT_TRUE(client_->connectedConsoles().empty());
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::disconnected);
    // A call for a console that isn't held throws `notConnected`. That differs from a refusal by
    // the console itself, which comes back as a response with an `errorCode`, as the 401 tests
    // below show.
    EXPECT_EQ(sdkErrorOf([&] { run(client_->getRootChildren(kConsoleId)); }), SDKErrorCode::notConnected);
    EXPECT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 0; })) << "the event channel closes";
}

// An empty id means every console to `disconnect`, whereas `connect` rejects an empty id as
// `invalidArgument`. Disconnecting an unknown id completes without an error.
TEST_F(ConsoleClientConnectionTest, DisconnectWithoutAConsoleIdDropsEveryConsole) {
    connect();
    run(client_->disconnect(""));
    EXPECT_TRUE(client_->connectedConsoles().empty());
    run(client_->disconnect("never-connected"));  // nothing to drop, no error
}

TEST_F(ConsoleClientConnectionTest, AChangedTokenIsTheTokenInUseAfterTheNextConnect) {
    connect();
    // The simulator changes its token first, so the second connect can only succeed with the new
    // one. The console is still held at that point, and its entry must be replaced rather than
    // doubled.
    sim_->state().apply({{"command", "token"}, {"token", "rotated-token"}});
    run(client_->connect(kConsoleId, "rotated-token"));
    EXPECT_EQ(client_->connectedConsoles(),
              (std::map<std::string, std::string>{{kConsoleId, "rotated-token"}}));
    EXPECT_EQ(run(client_->getSyncRank(kConsoleId)).errorCode, 200) << "requests carry the new token";
}

// Each case must leave no trace: no held console, a `disconnected` state and no reconnect report,
// whichever stage of connecting failed.
TEST_F(ConsoleClientConnectionTest, AFailedConnectHoldsNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string consoleId;
        std::string token;
        SDKErrorCode expected;
    };
    const std::vector<Case> cases{
        {"refused token", [] {}, kConsoleId, "wrong-token", SDKErrorCode::unauthorized},
        {"console unknown to the relay", [] {}, "other-console", kToken, SDKErrorCode::transport},
        {"relay down",
         [&] {
             sim_->state().apply({{"command", "relay"}, {"down", true}});
         },
         kConsoleId, kToken, SDKErrorCode::transport},
        {"event channel refused",
         [&] {
             sim_->state().apply({{"command", "refuseEvents"}, {"enabled", true}});
         },
         kConsoleId, kToken, SDKErrorCode::transport},
        {"empty console id", [] {}, "", kToken, SDKErrorCode::invalidArgument},
    };
    for (const auto& c : cases) {
        // Both faults are lifted before each case arranges its own. If the relay stayed down after
        // its case, the refused event channel case would still see `transport`, but for the wrong
        // reason.
        sim_->state().apply({{"command", "relay"}, {"down", false}});
        sim_->state().apply({{"command", "refuseEvents"}, {"enabled", false}});
        c.arrange();
        EXPECT_EQ(sdkErrorOf([&] { run(client_->connect(c.consoleId, c.token)); }), c.expected) << c.name;
        EXPECT_TRUE(client_->connectedConsoles().empty()) << c.name;
        EXPECT_EQ(client_->getConnectionState(c.consoleId), ConsoleConnectionState::disconnected) << c.name;
    }
    // Checked once after the loop, so a reconnect reported by any of the five cases would show
    // here.
    EXPECT_TRUE(reconnects().empty());
}

TEST_F(ConsoleClientConnectionTest, AConsoleWhoseCertificateDoesNotVerifyIsRefused) {
    // The second authority is generated for the same console id, so the certificates differ in who
    // signed them and not in the console they name.
    const auto stranger = tools::SimCertificates::generate(kConsoleId);
    const auto otherCa = xdg_.root() / "other-ca.pem";
    tools::writePrivateText(otherCa, stranger.caCertificate);
    struct Case {
        const char* name;
        std::string caFile;
    };
    for (const auto& c :
         std::vector<Case>{{"another authority", otherCa.string()},
                           {"an unreadable authority file", (xdg_.root() / "missing.pem").string()}}) {
        environment_.settings.consoleCaFile = c.caFile;
        // The client is made anew after the setting changes, so that it starts out with the case's
        // authority file. This also drops the client of the previous case.
        makeClient(testOptions());
        // Stays empty when `connect` doesn't throw, and the search for `certificate` then fails.
        // That way a connect that wrongly succeeds is caught too.
        std::string message;
        try {
            run(client_->connect(kConsoleId, kToken));
        } catch (const common::SDKError& error) {
            message = error.what();
            EXPECT_EQ(error.code(), SDKErrorCode::transport) << c.name;
        }
        EXPECT_NE(message.find("certificate"), std::string::npos) << c.name << ": " << message;
        EXPECT_TRUE(client_->connectedConsoles().empty()) << c.name;
        // A failed TLS handshake comes before any HTTP request, so the token never leaves the
        // client. The requests aren't cleared between the cases because the list has to stay empty
        // throughout.
        EXPECT_TRUE(requestsTo("/v1/session").empty()) << c.name << ": nothing was sent";
    }
}

TEST_F(ConsoleClientConnectionTest, LanRouteCarriesTheLanCredentialAndCanBeLeftAndTakenAgain) {
    // The providers have to be in place before `connect`, which asks them for the LAN address and
    // credential.
    useLan();
    connect();
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), sim_->lanBaseUrl());
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::lan);
    const auto session = requestsTo("/v1/session").at(0);
    EXPECT_EQ(session.listener, "lan");
    EXPECT_EQ(session.headers.at("x-quarn-lan-credential"), "present");

    // Leaving the LAN keeps the console held: the next request simply goes through the relay, with
    // no new connect.
    run(client_->disableLan(kConsoleId));
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), std::nullopt);
    // Without clearing, `at(0)` could return a request made before the route changed. The same
    // holds before the second rank request below.
    sim_->clearRequests();
    run(client_->getSyncRank(kConsoleId));
    EXPECT_EQ(requestsTo("/v1/sync/rank").at(0).listener, "relay");

    // `enableLan` returns the credential it used, which it gets from `lanCredentialProvider` and
    // not from the caller.
    const auto credential = run(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
    EXPECT_EQ(credential, (common::LANUserToken{kLanUser, kLanToken}));
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), sim_->lanBaseUrl());
    sim_->clearRequests();
    run(client_->getSyncRank(kConsoleId));
    EXPECT_EQ(requestsTo("/v1/sync/rank").at(0).listener, "lan");
}

TEST_F(ConsoleClientConnectionTest, EnableAndDisableLanActInCallOrder) {
    useLan();
    connect();
    run(client_->disableLan(kConsoleId));
    // The session request made by `connect` is removed here. Otherwise the wait below for one
    // session request would be met before the enable had sent anything.
    sim_->clearRequests();
    // The enable's session check waits at the console; a disable called meanwhile comes later and wins.
    sim_->state().apply({{"command", "delay"}, {"route", "session"}, {"milliseconds", 200}});
    // `start` leaves the call running, where `run` would wait for its end and leave no room for
    // the disable to overlap it.
    auto enabling = start(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
    // Once the request is recorded, the enable is known to be waiting for the delayed answer, so
    // the disable really does arrive in the middle of it.
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/session").size() == 1; }));
    run(client_->disableLan(kConsoleId));
    // The overtaken enable ends with `cancelled` instead of switching the route back when its
    // answer arrives.
    EXPECT_EQ(sdkErrorOf([&] { finish(enabling); }), SDKErrorCode::cancelled);
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), std::nullopt);
    sim_->clearRequests();
    run(client_->getSyncRank(kConsoleId));
    EXPECT_EQ(requestsTo("/v1/sync/rank").at(0).listener, "relay");

    // In order, an enable after the disable applies.
    sim_->state().apply({{"command", "clearFaults"}});
    run(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), sim_->lanBaseUrl());
}

// A rejected LAN credential is handled in two ways. During `connect` it is reported through the
// hook and the relay is used instead, so the connect succeeds; an explicit `enableLan` throws
// `unauthorized` and leaves the route as it was.
TEST_F(ConsoleClientConnectionTest, ARejectedLanCredentialIsReportedAndTheRelayTakesOver) {
    useLan(common::LANUserToken{kLanUser, "stale-lan-token"});
    connect();
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), std::nullopt);
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::remote);
    EXPECT_EQ(lanUnauthorized(), std::vector<std::string>{kConsoleId});

    EXPECT_EQ(sdkErrorOf([&] { run(client_->enableLan(kConsoleId, sim_->lanBaseUrl())); }),
              SDKErrorCode::unauthorized);
    EXPECT_EQ(client_->currentLanDialURL(kConsoleId), std::nullopt) << "a failed enable leaves the transport";
    // With no credential to offer, `enableLan` fails with `invalidArgument` rather than
    // `unauthorized`.
    client_->lanCredentialProvider = [](const std::string&) { return std::optional<common::LANUserToken>(); };
    EXPECT_EQ(sdkErrorOf([&] { run(client_->enableLan(kConsoleId, sim_->lanBaseUrl())); }),
              SDKErrorCode::invalidArgument);
    EXPECT_EQ(sdkErrorOf([&] { run(client_->enableLan(kConsoleId, "http://127.0.0.1:1")); }),
              SDKErrorCode::invalidArgument);
}

TEST_F(ConsoleClientConnectionTest, TheLanCredentialSetByCommandIsTheOneTheConsoleAccepts) {
    useLan();
    connect();
    sim_->state().apply({{"command", "lanCredential"}, {"user", kLanUser}, {"token", "rotated-lan-secret"}});
    // The console is still reached over the LAN with the old credential. The call doesn't throw:
    // the 401 is handed back in the response and also reported through the hook.
    EXPECT_EQ(run(client_->getRootChildren(kConsoleId)).errorCode, 401);
    EXPECT_EQ(lanUnauthorized(), std::vector<std::string>{kConsoleId});
    run(client_->disableLan(kConsoleId));
    EXPECT_TRUE(run(client_->getRootChildren(kConsoleId)).success) << "the relay carries no LAN credential";

    // The provider is replaced before LAN is enabled again, and the successful call below shows
    // that the new credential is the one in use.
    client_->lanCredentialProvider = [](const std::string&) {
        return std::optional<common::LANUserToken>(common::LANUserToken{kLanUser, "rotated-lan-secret"});
    };
    run(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
    EXPECT_TRUE(run(client_->getRootChildren(kConsoleId)).success);
}

TEST_F(ConsoleClientConnectionTest, A401OverLanIsReportedAndPassedOn) {
    useLan();
    connect();
    // The fault is set for a single request. If the client quietly tried again after the 401, the
    // second attempt would succeed and the 401 expected here would be lost.
    sim_->state().apply({{"command", "fault"}, {"route", "root"}, {"status", 401}, {"count", 1}});
    const auto response = run(client_->getRootChildren(kConsoleId));
    EXPECT_EQ(response.errorCode, 401);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(lanUnauthorized(), std::vector<std::string>{kConsoleId});

    run(client_->disableLan(kConsoleId));
    // The same fault again, now met through the relay. The caller still gets the 401, but the
    // count of LAN rejections has to stay at one from the first half.
    sim_->state().apply({{"command", "fault"}, {"route", "root"}, {"status", 401}, {"count", 1}});
    EXPECT_EQ(run(client_->getRootChildren(kConsoleId)).errorCode, 401);
    EXPECT_EQ(lanUnauthorized().size(), 1u) << "a 401 through the relay is no LAN rejection";
}

// Nothing is connected here: `probe` takes the console id and URL directly. The id matters because
// the certificate has to name that console, so the same address gives `answered` for one id and
// `untrusted` for another.
TEST_F(ConsoleClientConnectionTest, ProbeTellsWhoAnsweredWithoutACredential) {
    struct Case {
        const char* name;
        std::string consoleId;
        std::string url;
        std::uint8_t expected;
    };
    const std::vector<Case> cases{
        {"the console", kConsoleId, sim_->lanBaseUrl(), LanProbeOutcome::answered},
        {"a certificate naming another console", "another-console", sim_->lanBaseUrl(),
         LanProbeOutcome::untrusted},
        {"nothing listening", kConsoleId, "https://127.0.0.1:1", LanProbeOutcome::refused},
        {"not https", kConsoleId, "http://127.0.0.1:1", LanProbeOutcome::refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(client_->probe(c.consoleId, c.url)), c.expected) << c.name;
    }
    const auto health = requestsTo("/v1/health");
    ASSERT_FALSE(health.empty());
    EXPECT_FALSE(health[0].headers.contains("authorization"));
    EXPECT_FALSE(health[0].headers.contains("x-quarn-lan-credential"));

    sim_->state().apply({{"command", "delay"}, {"route", "health"}, {"milliseconds", -1}});
    auto silent = start(client_->probe(kConsoleId, sim_->lanBaseUrl()));
    // The probe that was answered accounts for the first health request, so a count of two means
    // the silent one has arrived. Only then is virtual time moved on, so that it counts against a
    // probe already under way.
    EXPECT_TRUE(waitFor([&] { return requestsTo("/v1/health").size() == 2; }));
    clock_.advance(4s);
    EXPECT_EQ(finish(silent), LanProbeOutcome::unanswered);
}

// Sends each kind of secret through the client, including a rejected LAN credential, a share
// password and a refused token, and then searches the log for them.
TEST_F(ConsoleClientConnectionTest, NoTokenOrCredentialReachesTheLog) {
    useLan(common::LANUserToken{kLanUser, "stale-lan-token"});
    connect();  // a LAN rejection, then the relay
    run(client_->getRootChildren(kConsoleId));
    common::QuarnShareLinkParams params;
    params.password = "share-password-9Zp";
    run(client_->createShareLink(kConsoleId, idOf("Docs/hello.txt"), 0, params));
    sim_->state().apply({{"command", "token"}, {"token", "next-token-3Lm"}});
    EXPECT_EQ(sdkErrorOf([&] { run(client_->connect(kConsoleId, "bad-token-8Wq")); }),
              SDKErrorCode::unauthorized);
    // The log is shut down before it is read, so that the lines written so far are in the file.
    // `TearDown` calls the same shutdown again.
    common::QuarnLog::shutdown();

    std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
    std::stringstream log;
    log << in.rdbuf();
    const auto text = log.str();
    // Guards the search below: in a missing or empty log no secret would be found, and the test
    // would pass without checking anything.
    ASSERT_NE(text.find("Console connected"), std::string::npos) << "the client logged";
    // The last entry is the Base64 form of `user:token`. A search for the plain token alone would
    // miss a credential logged in its encoded form.
    for (const std::string& secret :
         {std::string(kToken), std::string("stale-lan-token"), std::string(kLanToken),
          std::string("share-password-9Zp"), std::string("bad-token-8Wq"),
          common::Base64::encode(std::string(kLanUser) + ":stale-lan-token")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds a secret";
    }
}

}  // namespace
}  // namespace quarn::testing

#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "common/network/lan_credential_gate.hpp"
#include "lan/lan_transport_manager.hpp"
#include "lan/lan_transport_status.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_network.hpp"
#include "support/fake_quarn_service.hpp"

namespace quarn::testing {

// A LAN transport manager on virtual time with a fake console client, path monitor and name lookup, its own
// status rows and the log in a private folder. The test's thread runs the main loop (rows); the manager's
// strand runs on the pool.
class LanManagerTest : public EnvironmentTest {
  protected:
    using State = LanTransportStatus::State;
    using Target = LanTransportManager::Target;

    LanManagerTest();
    ~LanManagerTest() override;

    // The console's LAN credential from the keychain stand-in the provider reads; none removes it.
    void setCredential(const std::string& consoleId, std::optional<common::LANUserToken> credential);
    // Connects the console on the fake client, over the remote transport.
    void connect(const std::string& consoleId);
    // Gives the status one row per console, state wanWebRTC and URL "—".
    void showRows(const std::vector<std::string>& consoleIds);

    // Runs one member on the pool until it ends.
    void run(asio::awaitable<void> operation);
    void setTargets(std::vector<Target> targets);
    std::optional<std::string> dialURL(const std::string& consoleId, std::vector<std::string> candidates);
    // Lets every queued step of the manager run: two trips through its strand, with the main loop run after.
    void settle();
    // Runs until `until` holds (the main loop too).
    void waitFor(const std::function<bool()>& until);

    // The "[LAN] " lines logged so far, from "[LAN] " on.
    std::vector<std::string> lanLines();
    // Those among them added since the last call.
    std::vector<std::string> newLanLines();
    std::optional<LanTransportStatus::Row> row(const std::string& consoleId);
    std::vector<std::string> recovered();

    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<FakePathMonitor> monitor_ = std::make_shared<FakePathMonitor>();
    std::shared_ptr<ScriptedNameLookup> lookup_ = std::make_shared<ScriptedNameLookup>();
    LanTransportStatus status_;
    std::shared_ptr<LanTransportManager> manager_;

  private:
    std::mutex mutex_;
    std::map<std::string, common::LANUserToken> credentials_;
    std::vector<std::string> recovered_;
    std::size_t linesSeen_ = 0;
};

}  // namespace quarn::testing

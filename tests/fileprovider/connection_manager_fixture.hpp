#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/shared_container_defaults.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "fileprovider/instance_nonce_watcher.hpp"
#include "fileprovider/scripted_extension.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"

namespace quarn::testing {

// The instance watcher as the manager sees it: the test announces nonces, on its own thread; the published
// nonces are read from the shared defaults of the environment, and one read can be held.
class FakeInstanceWatcher final : public InstanceNonceWatcher {
  public:
    explicit FakeInstanceWatcher(const platform::Environment& environment);

    void watch(const std::string& domainId, AnnounceHandler onAnnounce) override;
    void unwatch(const std::string& domainId) override;
    void unwatchAll() override;
    std::optional<std::string> publishedNonce(const std::string& domainId) const override;

    // The next read of a published nonce, once it has read it, waits until releaseRead() (two seconds at
    // most): a dial reads the nonce between its handshake ping and its commit.
    void holdNextRead();
    bool isReadHeld() const;
    void releaseRead();

    // Calls the domain's callback with `nonce`, as the watcher does when an instance publishes one; false
    // when the domain is not watched.
    bool announce(const std::string& domainId, const std::string& nonce);
    std::set<std::string> watched() const;

  private:
    const std::shared_ptr<const common::SharedContainerDefaults> defaults_;
    mutable std::mutex mutex_;
    mutable std::condition_variable readChanged_;
    std::map<std::string, AnnounceHandler> handlers_;
    enum class ReadHold { none, armed, holding, released };
    mutable ReadHold readHold_ = ReadHold::none;
};

// A connection manager on virtual time whose extensions sit at the other end of real socket pairs
// (FakeExtensionServices), with a fake console client, a scripted instance watcher and the sync log of the
// private group folder. Dials run on the pool's threads: wait for what they do with the helpers below,
// which wait for real time only until the awaited state shows (milliseconds).
class ConnectionManagerTest : public EnvironmentTest {
  protected:
    using Domain = platform::FileProviderDomain;
    using Lookup = FakeExtensionServices::Lookup;

    ConnectionManagerTest();
    ~ConnectionManagerTest() override;

    static Domain domain(const std::string& id) { return Domain{id, "Quarn " + id}; }
    // The state of a managed domain without a connection or a dial, with the nonce entries given.
    static FileProviderConnectionManager::DomainState idleManaged(
        std::optional<std::string> connectionNonce = {}, std::optional<std::string> lastConnectedNonce = {}) {
        FileProviderConnectionManager::DomainState state;
        state.managed = true;
        state.connectionNonce = std::move(connectionNonce);
        state.lastConnectedNonce = std::move(lastConnectedNonce);
        return state;
    }

    // Publishes (or, with none, withdraws) the domain's instance nonce in the shared defaults.
    void publishNonce(const std::string& domainId, const std::optional<std::string>& nonce);

    // Starts connectToDomain on the main loop; finished() waits until such a task has ended.
    runtime::Task<void> startDial(const Domain& domain);
    bool finished(const runtime::TaskHandle& task);
    // Manages the domain and dials it to the end; true when it is then connected.
    bool connect(const Domain& domain);
    bool isConnected(const std::string& domainId) const;
    // Waits until the domain is connected to an extension other than `previous` (none: to any).
    bool waitUntilConnected(const std::string& domainId,
                            std::optional<platform::xpc::XPCConnectionId> previous = {});
    bool waitUntilIdle(const std::string& domainId);
    bool waitForLookups(const std::string& domainId, std::size_t count);

    // Waits (real time) until the earliest pending timer is due `delay` from now, then moves virtual time on
    // by `delay`. False when no timer came due at that time.
    bool advanceWhenDue(runtime::Duration delay);
    // Moves virtual time on and then gives the pool's threads a moment to act on what fired.
    void advanceAndSettle(runtime::Duration delay);

    // The log's lines without their timestamps ("[info] [mainApp] [c1] text"), and those containing `text`.
    std::vector<std::string> logLines() const;
    std::vector<std::string> linesWith(const std::string& text) const;
    std::size_t count(const std::string& text) const { return linesWith(text).size(); }
    bool waitForLine(const std::string& text, std::size_t times = 1);

    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<FakeExtensionServices> extensions_;
    std::shared_ptr<common::SyncLogManager> syncLog_;
    FakeInstanceWatcher* watcher_ = nullptr;  // owned by the manager
    std::shared_ptr<FileProviderConnectionManager> manager_;
};

}  // namespace quarn::testing

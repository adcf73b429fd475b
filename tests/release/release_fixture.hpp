#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/items/item_state_manager.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "platform/foundation/notification_center.hpp"
#include "release/release_offline_storage_view_model.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/file_read_fault.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {

inline const platform::FileProviderDomain kReleaseDomain{"quarn_domain_0123456789", "Photos"};

// A release on virtual time against the File Provider stand-in: a registered domain whose items a test
// plants (a file under the domain folder and its row in the item table), the log, and a model made on
// demand. Evictions and pages are answered on the pool, so the tests wait for them with runUntil.
class ReleaseTest : public EnvironmentTest {
  public:
    ReleaseTest() {
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
        addDomain(kReleaseDomain);
    }

    ~ReleaseTest() override {
        model_.reset();
        clock_.pool().shutdown();
        common::QuarnLog::shutdown();
    }

    ManualClock& clock() { return clock_; }

    void addDomain(const platform::FileProviderDomain& domain) {
        runtime::spawn(clock_.mainExecutor(), fileProvider_.addDomain(domain));
        clock_.runUntilIdle();
    }

    std::filesystem::path rootFolder() const {
        return environment_.folders.domainsDir() / kReleaseDomain.displayName;
    }

    // Writes `name` (in the top folder) with a few bytes and records it materialized and synced; items
    // planted later are used later.
    platform::FileProviderItem plant(const std::string& id, std::string name = {}, bool record = true) {
        if (name.empty()) {
            name = id + ".txt";
        }
        const auto path = rootFolder() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "bytes of " << id;
        struct ::stat status {};
        ::stat(path.c_str(), &status);
        platform::FileProviderItem item;
        item.itemIdentifier = id;
        item.parentItemIdentifier = std::string(platform::kRootContainerItemIdentifier);
        item.filename = name;
        item.contentType = "public.plain-text";
        item.lastUsedDate = static_cast<double>(++planted_);
        item.materialized = true;
        item.syncedSize = static_cast<std::uint64_t>(status.st_size);
        item.syncedModificationNanoseconds = platform::modificationNanoseconds(status);
        if (record) {
            table()->record({item});
        }
        return item;
    }

    void plantMany(int count, const std::string& prefix = "item-") {
        std::vector<platform::FileProviderItem> items;
        for (int i = 0; i < count; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i);
            items.push_back(plant(id, {}, false));
        }
        table()->record(items);
    }

    void pin(const std::vector<std::string>& identifiers) {
        for (const auto& identifier : identifiers) {
            ASSERT_TRUE(pinStore_.setPinned(identifier, true));
        }
    }

    std::shared_ptr<platform::ItemTable> table() {
        return fileProvider_.itemTable(kReleaseDomain.identifier);
    }
    platform::FileProviderFaults& faults() { return fileProvider_.faults(); }
    std::shared_ptr<platform::FileProviderManager> manager() {
        return fileProvider_.managerForDomain(kReleaseDomain);
    }

    ReleaseEnvironment releaseEnvironment() {
        return ReleaseEnvironment{clock_.loop(), clock_.timers(), notifications_, fileProvider_,
                                  [this] { return pinStore_.pinnedIds(); }};
    }

    ReleaseOfflineStorageViewModel& model(bool skipPinned = false,
                                          const std::string& domainId = kReleaseDomain.identifier) {
        if (!model_) {
            model_ = ReleaseOfflineStorageViewModel::make(domainId, skipPinned, releaseEnvironment());
        }
        return *model_;
    }

    // Runs the main loop until the model's run ended (answers from the pool included).
    bool runToEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        return clock_.runUntil(
            [this] { return model_->evictionTask() && model_->evictionTask().isFinished(); }, timeout);
    }

    std::string logText() {
        common::QuarnLog::flush();
        return readText(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log");
    }
    int logCount(const std::string& text) {
        const auto log = logText();
        int count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    platform::NotificationCenter notifications_;
    platform::FileProviderSystem fileProvider_{environment_};
    // Makes reads of the pins' defaults file fail as the system may.
    FileReadFault pinReadFault_;
    // The pins, in the store that the extension writes and the application reads.
    common::ItemStateManager pinStore_{environment_, pinReadFault_.reader()};
    std::shared_ptr<ReleaseOfflineStorageViewModel> model_;
    int planted_ = 0;
};

}  // namespace quarn::testing

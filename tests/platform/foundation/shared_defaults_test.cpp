#include "platform/foundation/shared_defaults.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_set_aside.hpp"
#include "platform/foundation/folders.hpp"
#include "runtime/diagnostics.hpp"
#include "support/diagnostic_lines.hpp"
#include "support/file_read_fault.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quarn::testing::readText;
using ::testing::Contains;
using ::testing::HasSubstr;

class SharedDefaultsTest : public testing::XdgTest {
  protected:
    std::vector<std::string> errors() const { return errors_.lines(); }

    void writeRaw(const std::string& text) {
        Folders::ensurePrivateDirectory(folders_.groupDir("group.test"));
        std::ofstream(defaults_.file()) << text;
    }

    // The name of the n-th copy of a damaged file.
    fs::path aside(std::size_t n) const {
        return fs::path(defaults_.file().string() +
                        (n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n)));
    }

    Folders folders_ = Folders::fromEnvironment();
    SharedDefaults defaults_{folders_, "group.test"};
    testing::DiagnosticLines errors_{runtime::DiagnosticLevel::error};
};

TEST_F(SharedDefaultsTest, StoresValuesByKeyForEveryProgramOfTheGroup) {
    EXPECT_EQ(defaults_.value("switch"), std::nullopt);
    EXPECT_TRUE(defaults_.setValue("switch", false));
    EXPECT_TRUE(defaults_.setValue("nonce", "abc"));

    SharedDefaults other(folders_, "group.test");
    EXPECT_EQ(other.value("switch"), Json(false));
    EXPECT_EQ(other.value("nonce"), Json("abc"));
    EXPECT_EQ(defaults_.file(), folders_.groupDir("group.test") / "defaults.json");

    EXPECT_TRUE(other.removeValue("switch"));
    EXPECT_EQ(defaults_.value("switch"), std::nullopt);
    EXPECT_EQ(defaults_.values(), (Json::object_t{{"nonce", "abc"}}));
    EXPECT_TRUE(errors().empty());
}

// A damaged file is kept aside by the first reader or writer that finds it, with one error line, and the
// values start from the defaults; no earlier copy is replaced.
TEST_F(SharedDefaultsTest, ADamagedFileIsKeptAsideAndTheValuesStartFromTheDefaults) {
    const auto keptAsideLine = [&](int n) {
        return "'" + defaults_.file().string() + "' is damaged (it is not valid JSON); kept aside as '" +
               aside(n).string() + "', starting from the defaults";
    };

    // Found by a reader.
    writeRaw("{\"switch\": fal");
    EXPECT_EQ(defaults_.value("switch"), std::nullopt);
    EXPECT_TRUE(defaults_.values().empty());
    ASSERT_EQ(errors().size(), 1u) << ::testing::PrintToString(errors());
    EXPECT_THAT(errors()[0], HasSubstr(keptAsideLine(1)));
    EXPECT_EQ(readText(aside(1)), "{\"switch\": fal");
    EXPECT_FALSE(fs::exists(defaults_.file()));
    EXPECT_TRUE(defaults_.setValue("switch", true));
    EXPECT_EQ(defaults_.values(), (Json::object_t{{"switch", true}}));

    // Found by a writer: the change starts from the defaults.
    writeRaw("{\"switch\": tru");
    EXPECT_TRUE(defaults_.setValue("nonce", "abc"));
    EXPECT_EQ(defaults_.values(), (Json::object_t{{"nonce", "abc"}}));
    ASSERT_EQ(errors().size(), 2u) << ::testing::PrintToString(errors());
    EXPECT_THAT(errors()[1], HasSubstr(keptAsideLine(2)));
    EXPECT_EQ(readText(aside(1)), "{\"switch\": fal");
    EXPECT_EQ(readText(aside(2)), "{\"switch\": tru");

    // Not an object: kept aside too.
    writeRaw("[true]");
    EXPECT_TRUE(defaults_.values().empty());
    EXPECT_EQ(readText(aside(3)), "[true]");
    EXPECT_EQ(errors().size(), 3u);
}

// A file that cannot be read for a passing reason is neither damaged nor empty: a change of one key fails
// with one line that names the file and the reason, and every byte of the file (every other value of the
// group) stays; once it can be read again, changes keep the other values.
TEST_F(SharedDefaultsTest, AChangeWhileTheFileCannotBeReadLeavesItAsItIs) {
    struct Case {
        int errorNumber;
        std::string verb;
        std::function<bool(SharedDefaults&)> change;
    };
    const auto store = [](SharedDefaults& defaults) { return defaults.setValue("nonce", "new"); };
    const auto remove = [](SharedDefaults& defaults) { return defaults.removeValue("nonce"); };
    const std::vector<Case> cases{{EIO, "store", store},
                                  {EMFILE, "store", store},
                                  {ENFILE, "remove", remove},
                                  {EACCES, "remove", remove}};
    ASSERT_TRUE(defaults_.setValue("pinnedItemIds", Json::array({"a", "b"})));
    ASSERT_TRUE(defaults_.setValue("nonce", "old"));
    const auto bytes = readText(defaults_.file());
    testing::FileReadFault fault;
    SharedDefaults failing(folders_, "group.test", fault.reader());

    for (const auto& c : cases) {
        const std::string reason = std::strerror(c.errorNumber);
        SCOPED_TRACE(c.verb + ", " + reason);
        errors_.clear();
        fault.failWith(c.errorNumber);
        EXPECT_FALSE(c.change(failing));
        EXPECT_EQ(readText(defaults_.file()), bytes);
        EXPECT_FALSE(fs::exists(aside(1)));
        EXPECT_THAT(errors(), ::testing::ElementsAre("Shared defaults: cannot " + c.verb + " 'nonce': '" +
                                                     defaults_.file().string() + "' cannot be read (" +
                                                     reason + "); leaving it as it is"));
    }
    fault.failWith(0);
    EXPECT_TRUE(failing.setValue("nonce", "new"));
    EXPECT_EQ(defaults_.values(),
              (Json::object_t{{"pinnedItemIds", Json::array({"a", "b"})}, {"nonce", "new"}}));
}

// Once the copies of a damaged file reach their bound, the oldest gives way to the newest and the line says
// so: a damaged file is never left in the way for want of a name.
TEST_F(SharedDefaultsTest, TheOldestCopyGivesWayToTheNewestOnceTheCopiesReachTheirBound) {
    writeRaw("");
    for (std::size_t n = 1; n <= kMaxSetAsideCopies; ++n) {
        std::ofstream(aside(n)) << "copy " << n;
    }
    for (std::size_t n = kMaxSetAsideCopies + 1; n <= kMaxSetAsideCopies + 2; ++n) {
        SCOPED_TRACE(n);
        const std::string damaged = "{\"switch\": " + std::to_string(n);
        writeRaw(damaged);
        errors_.clear();
        EXPECT_TRUE(defaults_.setValue("nonce", "abc"));
        EXPECT_EQ(defaults_.values(), (Json::object_t{{"nonce", "abc"}}));
        EXPECT_EQ(readText(aside(n)), damaged);
        const std::size_t oldest = n - kMaxSetAsideCopies;
        EXPECT_FALSE(fs::exists(aside(oldest)));
        EXPECT_EQ(readText(aside(oldest + 1)), "copy " + std::to_string(oldest + 1));
        EXPECT_THAT(errors(), ::testing::ElementsAre(HasSubstr(
                                  "'" + defaults_.file().string() +
                                  "' is damaged (it is not valid JSON); kept aside as '" + aside(n).string() +
                                  "' (the oldest copy, '" + aside(oldest).string() +
                                  "', gave way), starting from the defaults")));
    }
}

TEST_F(SharedDefaultsTest, ConcurrentWritersKeepEachOthersKeys) {
    // Two objects, as two programs would have: only the file lock keeps them apart.
    SharedDefaults first(folders_, "group.test");
    SharedDefaults second(folders_, "group.test");
    constexpr int kWrites = 40;
    std::thread a([&] {
        for (int i = 1; i <= kWrites; ++i) {
            first.setValue("a", i);
        }
    });
    std::thread b([&] {
        for (int i = 1; i <= kWrites; ++i) {
            second.setValue("b", i);
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(defaults_.values(), (Json::object_t{{"a", kWrites}, {"b", kWrites}}));
}

TEST_F(SharedDefaultsTest, AWriterReadsTheFileAgainOnceItHoldsTheLock) {
    // The extension publishes its nonce while another program holds the lock and switches sync off.
    ASSERT_TRUE(defaults_.setValue("onDemandSyncUserEnabled", true));
    const int lock = ::open((folders_.groupDir("group.test") / "defaults.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    SharedDefaults extension(folders_, "group.test");
    std::thread publisher([&] { extension.setValue("fpe_instance_d1", "n1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // long enough to reach the lock
    EXPECT_EQ(defaults_.value("fpe_instance_d1"), std::nullopt) << "the publisher waits for the lock";
    writeRaw(R"({"onDemandSyncUserEnabled": false})");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    publisher.join();

    EXPECT_EQ(defaults_.values(),
              (Json::object_t{{"onDemandSyncUserEnabled", false}, {"fpe_instance_d1", "n1"}}));
}

}  // namespace
}  // namespace quarn::platform

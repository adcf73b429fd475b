// libFuzzer entry for the shared keychain's file: the input is the file's bytes. Reading the credentials and
// the current console either fails with OVXKeychainError or gives values that, written back through the
// repository, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "fuzz_folders.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

using namespace quarn;

namespace {

struct KeychainFuzzSetup {
    runtime::RealTimerService timers;
    runtime::Pool pool{1, timers};
    runtime::MainLoop loop{timers};
    platform::Environment environment{
        loop, pool, timers, runtime::SystemWallClock::instance(), fuzz::fuzzFolders(), platform::Settings{}};
    common::OVXKeychainRepository repository{environment};
    platform::KeychainStore store{environment.folders, environment.settings.keychainGroup};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static KeychainFuzzSetup setup;
    fuzz::writeFuzzFile(setup.store.file(), std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const auto credentials = setup.repository.readConsoleCredentials();
        const auto current = setup.repository.readCurrentConsoleID();
        setup.repository.write(credentials, current);
        if (setup.repository.readConsoleCredentials() != credentials ||
            setup.repository.readCurrentConsoleID() != current) {
            std::abort();
        }
    } catch (const common::OVXKeychainError&) {
    }
    return 0;
}

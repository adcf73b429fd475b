// libFuzzer entry for settings.json: the input is the file's bytes. loadSettings never throws; the settings
// it gives, written back with every key, load again to the same settings without a warning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_folders.hpp"
#include "platform/foundation/settings.hpp"

using namespace quarn;

namespace {

// Every key that settings.json knows, as the settings hold it.
nlohmann::json settingsFileOf(const platform::Settings& settings) {
    return {
        {"appBundleIdentifier", settings.appBundleIdentifier},
        {"appDisplayName", settings.appDisplayName},
        {"extensionBundleIdentifier", settings.extensionBundleIdentifier},
        {"identityAppBundleIdentifier", settings.identityAppBundleIdentifier},
        {"extensionAppGroup", settings.extensionAppGroup},
        {"identityAppGroup", settings.identityAppGroup},
        {"keychainGroup", settings.keychainGroup},
        {"fileProviderServiceName", settings.fileProviderServiceName},
        {"directNameDnsSuffix", settings.directNameDnsSuffix},
        {"remoteRelayUrl", settings.remoteRelayUrl},
        {"shareLinkBaseUrl", settings.shareLinkBaseUrl},
        {"consoleCaFile", settings.consoleCaFile},
        {"timeServers", settings.timeServers},
        {"extensionProgram", settings.extensionProgram},
        {"lanPathMonitorLabel", settings.lanPathMonitorLabel},
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::fuzzFolders().settingsFile();
    fuzz::writeFuzzFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    const auto loaded = platform::loadSettings(file);
    fuzz::writeFuzzFile(file, settingsFileOf(loaded.settings).dump());
    const auto again = platform::loadSettings(file);
    if (!again.warnings.empty() || !(again.settings == loaded.settings)) {
        std::abort();
    }
    return 0;
}

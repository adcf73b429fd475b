#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::platform {

// The system's settings, read from settings.json in the config folder. Each key is the field's name; a
// missing file or key gives the built-in default below. Network names default to the reserved ".invalid"
// domain, so nothing is reached until a deployment names its hosts.
struct Settings {
    std::string appBundleIdentifier = "com.orvex.quarn";
    // The application's display name (the bundle name): the title of its notices in the identity app. A
    // value that is set is used as it stands.
    std::string appDisplayName = "Orvex Quarn";
    std::string extensionBundleIdentifier = "com.orvex.quarn.provider";
    std::string identityAppBundleIdentifier = "com.orvex.ovx";
    // App group shared by the application and its extension (shared defaults, sync log, transfer area).
    std::string extensionAppGroup = "group.com.orvex.quarn";
    // App group shared with the identity app (its log exporter reads the mirrored log here).
    std::string identityAppGroup = "group.com.orvex.ovx";
    std::string keychainGroup = "com.orvex.ovx.shared";
    std::string fileProviderServiceName = "com.orvex.quarn.provider.service";
    // The domain suffix of the consoles' direct names; it must begin with a dot.
    std::string directNameDnsSuffix = ".direct.orvex.invalid";
    std::string remoteRelayUrl = "https://relay.orvex.invalid";
    // The base of public share-link URLs, which the link's token follows: https, a host and a trailing slash
    // (anything else makes the share-link window use this default and warn).
    std::string shareLinkBaseUrl = "https://share.orvex.invalid/s/";
    // PEM file of the certificate authority that console certificates chain to; empty uses the system's.
    std::string consoleCaFile;
    // SNTP servers ("host" or "host:port") for the clock-skew measurement; empty means no measurement.
    std::vector<std::string> timeServers;
    // The extension program that the File Provider stand-in starts per domain; empty means the
    // orvex-quarn-provider installed beside the application.
    std::string extensionProgram;
    // The name of the LAN transport's network path monitor (its sequence), shown in its lines.
    std::string lanPathMonitorLabel = "com.orvex.quarn.lan.path-monitor";
    // Request connections open to one console at once (kept ones included); the event channel, a long poll
    // of changes and the LAN probe come on top.
    int maxConnectionsPerConsole = 8;
    // How long a connection kept for a console's next request may wait for it before it is closed.
    int pooledConnectionIdleSeconds = 20;

    bool operator==(const Settings&) const = default;
};

struct SettingsLoad {
    Settings settings;
    // One line per problem met (missing or unreadable file, malformed JSON, a key of the wrong type); the
    // caller logs them as warnings.
    std::vector<std::string> warnings;
};

// Never throws: every problem gives the default of what it touches and a warning. Unknown keys are ignored.
SettingsLoad loadSettings(const std::filesystem::path& file);

}  // namespace quarn::platform

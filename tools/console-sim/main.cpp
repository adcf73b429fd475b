// console-sim: a stand-in console on loopback for the console client (see docs/console-protocol.md).
//
//   console-sim serve --state-dir DIR [--root DIR] [--console-id ID] [--console-name NAME]
//                     [--token-file FILE] [--lan-user USER] [--lan-token-file FILE]
//                     [--lan-port N] [--relay-port N] [--ca-out FILE] [--sntp-port N]
//                     [--clock-offset SECONDS] [--config FILE] [--ca FILE --cert FILE --key FILE] [--quiet]
//   console-sim ctl --state-dir DIR COMMAND...      (console-sim ctl --help lists the commands)
//   console-sim ctl --state-dir DIR clock-offset SECONDS
//
// serve listens on 127.0.0.1 only and serves the folder --root (without one, a small sample tree it makes in
// its state folder). It also answers SNTP on a UDP port (--sntp-port, default a free one), its clock reading
// --clock-offset seconds (a decimal, negative: behind) ahead of this machine's; point the application's time
// servers setting at it, and change the offset while it runs with "ctl ... clock-offset SECONDS". Its state
// folder (made 0700) holds its certificate authority and server certificate (ca.pem, server.pem,
// server-key.pem; generated unless given), the control socket and console-sim.json, which names the ports,
// URLs and the SNTP address for scripts. --ca-out copies the authority's certificate where the
// application's console CA file setting points. --config applies a JSON array of commands (the form of
// "console-sim ctl json") at start. The access token and the LAN token are read from files (one line each),
// never from the command line, which every local user can read; without them the built-in stand-in tokens
// serve. An option serve does not know is refused. It runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console_sim_server.hpp"
#include "secret_file.hpp"
#include "sim_control.hpp"

namespace {

using namespace quarn::tools;

int usage(const char* problem) {
    if (problem != nullptr) {
        std::cerr << "console-sim: " << problem << "\n";
    }
    std::cerr << "usage: console-sim serve --state-dir DIR [--root DIR] [options]\n"
                 "       console-sim ctl --state-dir DIR COMMAND...\n";
    return 2;
}

// "--name value" pairs after the verb; flags without a value map to "".
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& args,
                                                          std::vector<std::string>& rest) {
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--quiet" || arg == "--help") {
            found[arg] = "";
        } else if (arg.starts_with("--")) {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            found[arg] = args[++i];
        } else {
            rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
    }
    return found;
}

std::string value(const std::map<std::string, std::string>& options, const std::string& name,
                  std::string fallback) {
    const auto found = options.find(name);
    return found != options.end() ? found->second : fallback;
}

// The seconds of --clock-offset, read as "console-sim ctl clock-offset SECONDS" reads them; none when the
// word is not a finite decimal.
std::optional<double> clockOffsetSeconds(const std::string& word) {
    try {
        return simCommandFromWords({"clock-offset", word})["seconds"].get<double>();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
}

// A small tree to serve when no folder is given: two quarns with a few files, made once in the state folder.
std::filesystem::path sampleTree(const std::filesystem::path& stateDir) {
    const auto root = stateDir / "sample";
    if (!std::filesystem::exists(root)) {
        std::filesystem::create_directories(root / "Documents" / "Projects");
        std::filesystem::create_directories(root / "Photos");
        std::ofstream(root / "Documents" / "readme.txt") << "Files served by console-sim.\n";
        std::ofstream(root / "Documents" / "Projects" / "plan.md") << "# Plan\n\n- serve files\n";
        std::ofstream(root / "Photos" / "pixel.png", std::ios::binary) << std::string(64, '\x89');
    }
    return root;
}

// The options of serve.
bool knownServeOption(const std::string& name) {
    static const std::set<std::string> known{
        "--state-dir",      "--root",     "--console-id", "--console-name", "--token-file", "--lan-user",
        "--lan-token-file", "--lan-port", "--relay-port", "--ca-out",       "--sntp-port",  "--clock-offset",
        "--config",         "--ca",       "--cert",       "--key",          "--quiet",      "--help"};
    return known.contains(name);
}

int serve(const std::map<std::string, std::string>& opts) {
    for (const auto& [name, ignored] : opts) {
        if (!knownServeOption(name)) {
            const auto problem =
                "serve has no option " + name +
                (name.ends_with("token") ? " (tokens are read from a file: " + name + "-file)" : "");
            return usage(problem.c_str());
        }
    }
    if (!opts.contains("--state-dir")) {
        return usage("serve needs --state-dir");
    }
    const auto stateDir = std::filesystem::absolute(opts.at("--state-dir"));
    makePrivateFolder(stateDir);

    ConsoleSimConfig config;
    config.root =
        opts.contains("--root") ? std::filesystem::absolute(opts.at("--root")) : sampleTree(stateDir);
    config.consoleId = value(opts, "--console-id", config.consoleId);
    config.consoleName = value(opts, "--console-name", config.consoleName);
    if (opts.contains("--token-file")) {
        config.token = readSecretFile(opts.at("--token-file"));
    }
    config.lanUser = value(opts, "--lan-user", config.lanUser);
    if (opts.contains("--lan-token-file")) {
        config.lanToken = readSecretFile(opts.at("--lan-token-file"));
    }
    config.lanPort = static_cast<std::uint16_t>(std::stoi(value(opts, "--lan-port", "0")));
    config.relayPort = static_cast<std::uint16_t>(std::stoi(value(opts, "--relay-port", "0")));
    config.sntpPort = static_cast<std::uint16_t>(std::stoi(value(opts, "--sntp-port", "0")));
    const auto clockOffset = clockOffsetSeconds(value(opts, "--clock-offset", "0"));
    if (!clockOffset) {
        return usage("--clock-offset needs a number of seconds");
    }
    config.clockOffset = std::chrono::duration<double>(*clockOffset);
    if (!std::filesystem::is_directory(config.root)) {
        return usage("--root is not a folder");
    }
    if (opts.contains("--cert")) {
        config.certificates =
            SimCertificates::load(value(opts, "--ca", ""), opts.at("--cert"), value(opts, "--key", ""));
    } else {
        config.certificates = SimCertificates::generate(config.consoleId);
    }
    config.certificates.write(stateDir);
    if (opts.contains("--ca-out")) {
        const std::filesystem::path caOut = opts.at("--ca-out");
        if (caOut.has_parent_path()) {
            std::filesystem::create_directories(caOut.parent_path());
        }
        writePrivateText(caOut, config.certificates.caCertificate);
    }
    const bool quiet = opts.contains("--quiet");
    std::mutex printing;
    config.onRequest = [quiet, &printing](const SimRecordedRequest& request) {
        if (!quiet) {
            std::lock_guard lock(printing);
            std::cerr << "console-sim: " << request.listener << " " << request.method << " " << request.target
                      << "\n";
        }
    };

    // Signals are taken by sigwait below; the server's threads must not get them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ConsoleSimServer console(config);
    if (opts.contains("--config")) {
        std::ifstream in(opts.at("--config"));
        const auto commands = nlohmann::json::parse(in, nullptr, false);
        if (!commands.is_array()) {
            return usage("--config must hold a JSON array of commands");
        }
        for (const auto& command : commands) {
            const auto answer = runSimCommand(console, command);
            if (!answer.value("ok", false)) {
                std::cerr << "console-sim: config: " << answer.value("error", std::string("failed")) << "\n";
                return 1;
            }
        }
    }
    SimControlServer control(console, stateDir / "control.sock");
    const nlohmann::json description{{"consoleId", config.consoleId},
                                     {"lanPort", console.lanPort()},
                                     {"relayPort", console.relayPort()},
                                     {"lanUrl", console.lanBaseUrl()},
                                     {"relayUrl", console.relayBaseUrl()},
                                     {"sntpPort", console.sntpPort()},
                                     {"sntpAddress", console.sntpAddress()},
                                     {"caFile", (stateDir / "ca.pem").string()},
                                     {"controlSocket", (stateDir / "control.sock").string()}};
    writePrivateText(stateDir / "console-sim.json", description.dump(2) + "\n");
    std::cerr << "console-sim: console " << config.consoleId << " serving " << config.root.string()
              << " — LAN " << console.lanBaseUrl() << ", relay " << console.relayBaseUrl() << ", SNTP "
              << console.sntpAddress() << " (clock offset " << console.sntp().clockOffset().count()
              << " s)\n";

    int received = 0;
    sigwait(&signals, &received);
    std::cerr << "console-sim: stopping\n";
    return 0;
}

int control(const std::map<std::string, std::string>& opts, const std::vector<std::string>& words) {
    if (opts.contains("--help")) {
        try {
            simCommandFromWords({});
        } catch (const std::exception& error) {
            std::cout << error.what() << "\n";
        }
        return 0;
    }
    if (!opts.contains("--state-dir")) {
        return usage("ctl needs --state-dir");
    }
    try {
        const auto command = simCommandFromWords(words);
        const auto answer =
            sendSimCommand(std::filesystem::path(opts.at("--state-dir")) / "control.sock", command);
        std::cout << answer.dump() << "\n";
        return answer.value("ok", false) ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "console-sim: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage(nullptr);
    }
    const std::string verb = argv[1];
    std::vector<std::string> rest;
    const auto opts = options(std::vector<std::string>(argv + 2, argv + argc), rest);
    if (!opts) {
        return usage("an option lacks its value");
    }
    try {
        if (verb == "serve") {
            return serve(*opts);
        }
        if (verb == "ctl") {
            return control(*opts, rest);
        }
    } catch (const std::exception& error) {
        std::cerr << "console-sim: " << error.what() << "\n";
        return 1;
    }
    return usage("unknown verb");
}

/*
 * Runs one extension process from its command line to its exit status. extensionMain() settles the
 * arguments and folders, opens the log and calls run(), which builds the timers, main loop and
 * pool, starts the extension and blocks in the loop. A termination signal or the end of the
 * lifeline stops the loop. Teardown then follows scope: the extension is released first, then the
 * lifeline, the signal set and the pool. The callbacks hold the loop by reference, so it has to
 * outlive them.
 */
#include "fennor/extension_main.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "fennor/extension_arguments.hpp"
#include "fennor/file_provider_extension.hpp"
#include "fennor/process_lifeline.hpp"
#include "platform/fileprovider/extension_program.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_socket_path.hpp"
#include "runtime/asio.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::fennor {
namespace {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

constexpr int kUsageStatus = 64;
constexpr int kDomainServedElsewhereStatus = 75;
constexpr std::size_t kPoolThreads = 2;

// Stops the main loop at the first termination signal. The signals keep their default disposition until
// the set is armed.
class TerminationSignals {
  public:
    TerminationSignals(runtime::Pool& pool, runtime::MainLoop& loop)
        : signals_(pool.context(), SIGTERM, SIGINT) {
        signals_.async_wait([&loop](const boost::system::error_code& error, int number) {
            // Cancelling the wait in the destructor completes it with an error, which must not be
            // taken for a signal.
            if (!error) {
                QuarnLog::info(LogTag::fileProvider, "Ending at signal " + std::to_string(number));
                loop.stop();
            }
        });
    }
    ~TerminationSignals() {
        boost::system::error_code ignored;
        signals_.cancel(ignored);
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    asio::signal_set signals_;
};

// Hands the system's messages on the lifeline to the extension; unknown ones are logged and ignored.
void handleSystemMessage(const std::weak_ptr<FileProviderExtension>& weak, const std::string& message) {
    const std::string prefix = std::string(platform::kExtensionSignalEnumeratorMessage) + " ";
    // A container identifier has to follow the space; with nothing after it the message falls
    // through to the warning.
    if (message.starts_with(prefix) && message.size() > prefix.size()) {
        // The extension may be gone while the lifeline still delivers; the message is then dropped
        // without a warning.
        if (const auto extension = weak.lock()) {
            extension->signalEnumerator(message.substr(prefix.size()));
        }
        return;
    }
    // Only the first word is logged; without a space find() gives npos and substr() takes the
    // whole message.
    QuarnLog::warn(LogTag::fileProvider,
                   LogText::join("Ignored a message of the system: ", message.substr(0, message.find(' '))));
}

int run(const ExtensionArguments& arguments, const platform::Folders& folders, ConnectedAction connected) {
    // The order matters: the loop and the pool are given the timers, and locals are destroyed in
    // reverse, so the timers go last.
    runtime::RealTimerService timers;
    runtime::MainLoop loop(timers);
    runtime::Pool pool(kPoolThreads, timers);
    const platform::Environment environment{loop,    pool,
                                            timers,  runtime::SystemWallClock::instance(),
                                            folders, platform::loadSettings(folders.settingsFile()).settings};

    int status = EXIT_SUCCESS;
    {
        // The inner block ends the signal set and the lifeline before the pool is shut down and
        // while the loop still exists, since both work on the pool and can call loop.stop().
        const TerminationSignals signals(pool, loop);
        // Declared outside the try block, so it outlives the extension's shared_ptr made inside;
        // its message callback therefore gets a weak reference.
        std::optional<ProcessLifeline> lifeline;
        try {
            const auto extension =
                FileProviderExtension::create(environment, arguments.domainId, std::move(connected));
            if (arguments.lifelineFd) {
                const std::weak_ptr<FileProviderExtension> weak = extension;
                lifeline.emplace(
                    pool, *arguments.lifelineFd,
                    [&loop] {
                        QuarnLog::info(LogTag::fileProvider, "The application has gone; ending");
                        loop.stop();
                    },
                    [weak](const std::string& message) { handleSystemMessage(weak, message); });
            }
            extension->start();
            // Blocks until loop.stop(). Leaving the try block then releases the extension, whose
            // destructor takes the socket down.
            loop.run();
        } catch (const DomainServedElsewhere& error) {
            // The other extension keeps its socket: nothing of it is removed on the way out.
            QuarnLog::warn(LogTag::fileProvider, std::string(error.what()) + "; ending");
            status = kDomainServedElsewhereStatus;
        } catch (const platform::xpc::XPCListenerPathError& error) {
            // Starting it again would end the same way: the status tells the system not to.
            QuarnLog::error(LogTag::fileProvider, std::string("The extension cannot run: ") + error.what());
            std::fprintf(stderr, "orvex-quarn-provider: %s\n", error.what());
            status = platform::kExtensionSocketUnusableStatus;
        } catch (const std::exception& error) {
            QuarnLog::error(LogTag::fileProvider, std::string("The extension cannot run: ") + error.what());
            std::fprintf(stderr, "orvex-quarn-provider: %s\n", error.what());
            status = EXIT_FAILURE;
        }
    }
    // Comes after the users of the pool above are gone, and before the loop and timers that work
    // on it may refer to are destroyed.
    pool.shutdown();
    return status;
}

}  // namespace

int extensionMain(int argc, char** argv, ConnectedAction connected) {
    ExtensionArguments arguments;
    try {
        arguments = ExtensionArguments::parse(argc, argv);
    } catch (const ExtensionArgumentsError& error) {
        std::fprintf(stderr,
                     "orvex-quarn-provider: %s\nusage: orvex-quarn-provider --domain <domain id> "
                     "[--lifeline-fd <descriptor>]\n",
                     error.what());
        return kUsageStatus;
    }
    // An optional, because the value is made inside the try block and used after it.
    std::optional<platform::Folders> folders;
    try {
        folders = platform::Folders::fromEnvironment();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvex-quarn-provider: %s\n", error.what());
        return EXIT_FAILURE;
    }
    // Has to come before run(), which logs from the extension's start on; the failures above reach
    // standard error only.
    QuarnLog::initialize(common::QuarnProcessType::fileProviderExtension, QuarnLog::Level::info, false);
    const int status = run(arguments, *folders, std::move(connected));
    QuarnLog::info(LogTag::fileProvider, "Extension ended for domain " + arguments.domainId);
    // Comes last: run() has torn down the extension and its pool by now, and the closing line
    // above is written.
    QuarnLog::shutdown();
    return status;
}

}  // namespace quarn::fennor

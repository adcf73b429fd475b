// identity-sim: a stand-in for the identity app. It writes console credentials into the keychain stand-in,
// counts as the running identity app (it holds its running-application lock), prints every message the
// application posts to the identity app, and sends the identity app's requests: those given with --send at
// start, then one per line of its standard input (see identity_sim_commands.hpp). It runs until SIGINT or
// SIGTERM; the end of its input does not stop it. Tokens and LAN credentials are written to the keychain
// only, never printed.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "identity_sim_commands.hpp"
#include "identity_sim_receiver.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace {

using namespace quarn;

// std::endl flushes each line, so a reader at the other end of a pipe sees it at once.
void say(const std::string& line) {
    std::cout << "identity-sim: " << line << std::endl;
}

void send(platform::DistributedNotificationCenter& bus, const tools::IdentityRequest& request) {
    if (request.expectsReply) {
        // The callback can run after this call has returned and the request is gone, so it holds
        // its own copy of the name. "sent" therefore tells only that the request went out;
        // "answered" follows when the reply arrives.
        const auto name = request.name;
        const auto id =
            bus.postRequest(request.name, std::nullopt, request.userInfo,
                            [name](const platform::DistributedNotification&) { say("answered " + name); });
        say(std::string(id ? "sent " : "could not send ") + request.name);
        return;
    }
    const bool sent = bus.post(request.name, std::nullopt, request.userInfo);
    say(std::string(sent ? "sent " : "could not send ") + request.name + " " + request.userInfo.dump());
}

// Reads request lines from standard input on the pool and hands each to the main loop.
class InputReader {
  public:
    // The descriptor owns and closes what it is given, so it gets a duplicate and the process
    // keeps its own standard input open.
    InputReader(runtime::Pool& pool, runtime::MainLoop& loop, platform::DistributedNotificationCenter& bus)
        : input_(pool.context(), ::dup(STDIN_FILENO)), loop_(loop), bus_(bus) {}

    void start() { readLine(); }
    void stop() {
        boost::system::error_code ignored;
        input_.close(ignored);
    }

  private:
    // Keeps one read pending at a time: each handler takes one line and then starts the next read.
    // An error, including the end of input or the close in stop(), ends the chain.
    void readLine() {
        boost::asio::async_read_until(
            input_, buffer_, '\n', [this](boost::system::error_code error, std::size_t) {
                if (error) {
                    return;
                }
                std::string line;
                std::istream stream(&buffer_);
                // A read may bring in several lines. getline() removes just the first from
                // buffer_, and the rest stays there for the next async_read_until, which must
                // therefore start after this.
                std::getline(stream, line);
                // Parsing and sending happen on the main loop, with the line copied into the task.
                // A line that is not a valid request is only reported, and reading goes on.
                loop_.post([this, line] {
                    try {
                        if (const auto request = tools::identityRequestFromLine(line)) {
                            send(bus_, *request);
                        }
                    } catch (const std::exception& problem) {
                        say(problem.what());
                    }
                });
                readLine();
            });
    }

    boost::asio::posix::stream_descriptor input_;
    boost::asio::streambuf buffer_;
    runtime::MainLoop& loop_;
    platform::DistributedNotificationCenter& bus_;
};

}  // namespace

// Exits with 2 when the arguments are refused, 1 when a later step throws and 0 after a signal has
// ended the loop.
int main(int argc, char** argv) {
    tools::IdentitySimArguments arguments;
    try {
        arguments = tools::parseIdentitySimArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "identity-sim: " << error.what() << "\n";
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the first thread is created, because new threads inherit the mask. A thread
    // with these signals unblocked could take one, and its default action would end the process
    // before sigwait() sees it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        const auto folders = platform::Folders::fromEnvironment();
        runtime::RealTimerService timers;
        runtime::MainLoop loop(timers);
        runtime::Pool pool(2, timers);
        platform::Environment environment{loop,    pool,
                                          timers,  runtime::SystemWallClock::instance(),
                                          folders, platform::loadSettings(folders.settingsFile()).settings};

        // Done before the bus exists, so the credentials are in place by the time a request such
        // as credentialsChanged goes out.
        common::OVXKeychainRepository(environment).write(arguments.credentials, arguments.currentConsoleId);
        for (const auto& credential : arguments.credentials) {
            say("keychain holds console " + credential.consoleID +
                (credential.lanToken ? " (with a LAN credential)" : ""));
        }

        // Declared outside the if so that the lock is held until the end of the try block; with
        // --no-lock it stays empty.
        std::optional<platform::RunningApplicationLock> lock;
        if (arguments.holdLock) {
            lock.emplace(folders, environment.settings.identityAppBundleIdentifier);
            say("running as " + environment.settings.identityAppBundleIdentifier);
        }

        platform::DistributedNotificationCenter bus(environment, common::OVXBusParticipant::identityApp);
        // The observers are registered before the first request is sent, so that a post made in
        // response finds them.
        tools::printApplicationPosts(bus, say);
        // Here an invalid request is not caught locally: it reaches the handler below and ends the
        // run with 1, unlike a bad line of standard input.
        for (const auto& line : arguments.sends) {
            if (const auto request = tools::identityRequestFromLine(line)) {
                send(bus, *request);
            }
        }

        InputReader input(pool, loop, bus);
        input.start();
        // sigwait() blocks this thread until either signal arrives, then loop.stop() lets
        // loop.run() return on the main thread.
        std::thread waiter([&loop, signals] {
            int received = 0;
            sigwait(&signals, &received);
            loop.stop();
        });
        loop.run();
        say("stopping");
        input.stop();
        // The waiter has already called loop.stop() and returns promptly; destroying it unjoined
        // would terminate the process. The pool is shut down explicitly because it was declared
        // before input and would otherwise be destroyed after it, while its threads run handlers
        // that point to input.
        waiter.join();
        pool.shutdown();
    } catch (const std::exception& error) {
        std::cerr << "identity-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

/*
 * Runs simAcceptLoop on scripted accepts that fail, to see when it waits before it tries again.
 * Each case gets its own io_context and counts the tries; five chosen failures are followed by
 * operation_aborted, which must end the loop.
 */
#include "sim_accept_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <tuple>

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Stands in for one accept that fails. The tuple needs a socket even then, so it carries an
// unopened one.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> failWith(
    asio::any_io_executor executor, boost::system::error_code error) {
    co_return std::make_tuple(error, tcp::socket(executor));
}

TEST(SimAcceptLoopTest, AFailedAcceptPausesUnlessTheClientGaveUp) {
    struct Case {
        const char* name;
        boost::system::error_code failure;
        std::chrono::milliseconds pause;
        bool pauses;
    };
    // The pauses are chosen against the 2 s run below. Five of 40 ms take 200 ms and fit; a single
    // one of 10 s would not, so the last case ends in time only if no pause is made.
    const Case cases[] = {
        {"out of descriptors", asio::error::no_descriptors, 40ms, true},
        {"out of memory", asio::error::no_memory, 40ms, true},
        {"a client that gave up before it was accepted", asio::error::connection_aborted, 10s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        int tries = 0;
        // Five failures, then the listener closes.
        SimAccept accept = [&tries, &c, executor = context.get_executor()] {
            ++tries;
            return failWith(executor, tries <= 5 ? c.failure : asio::error::operation_aborted);
        };
        bool ended = false;
        asio::co_spawn(context,
                       simAcceptLoop(
                           std::move(accept), [](tcp::socket) {}, c.pause),
                       [&ended](std::exception_ptr) { ended = true; });
        const auto start = std::chrono::steady_clock::now();
        // Returns as soon as no work is left, so a loop that ends early does not cost the full two
        // seconds.
        context.run_for(2s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ended);
        // Five failures and the abort: the loop neither gave up early nor tried again after the
        // listener closed.
        EXPECT_EQ(tries, 6);
        if (c.pauses) {
            EXPECT_GE(took, 5 * c.pause) << "each failure is followed by a pause";
        }
    }
}

}  // namespace
}  // namespace quarn::tools

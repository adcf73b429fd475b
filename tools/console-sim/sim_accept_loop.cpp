/*
 * Runs one accept at a time in a coroutine, sorting each result into stop, admit, retry at once or
 * retry after a pause.
 */
#include "sim_accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::tools {

boost::asio::awaitable<void> simAcceptLoop(SimAccept accept,
                                           std::function<void(boost::asio::ip::tcp::socket)> admit,
                                           std::chrono::milliseconds pause) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto [error, socket] = co_await accept();
        // Tested first: a closed listener would otherwise reach the pause below and be retried
        // forever.
        if (error == asio::error::operation_aborted) {
            co_return;
        }
        if (!error) {
            admit(std::move(socket));
            continue;
        }
        if (error != asio::error::connection_aborted) {
            timer.expires_after(pause);
            // as_tuple keeps a cancelled wait from throwing, so the loop goes on to the next
            // accept.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace quarn::tools

#include "common/console_client/tls_transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quarn::common {

// A type-erased handler's own executor cannot be posted to (the TLS and TCP layers post a step that
// completes at once), so each is bound again to the executor its original handler was associated with.

void TlsTransport::readSome(asio::mutable_buffer buffer, asio::any_io_executor executor,
                            ReadHandler handler) {
    tls_->async_read_some(buffer, asio::bind_executor(std::move(executor), std::move(handler)));
}

void TlsTransport::writeSome(WriteBuffers buffers, asio::any_io_executor executor, WriteHandler handler) {
    tls_->async_write_some(std::move(buffers), asio::bind_executor(std::move(executor), std::move(handler)));
}

void TlsTransport::teardown(boost::beast::role_type role, asio::any_io_executor executor,
                            TeardownHandler handler) {
    boost::beast::async_teardown(role, *tls_, asio::bind_executor(std::move(executor), std::move(handler)));
}

}  // namespace quarn::common

#include "sim_tls_transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quarn::tools {

// Each step's handler is bound to the connection's executor: a type-erased handler's own executor cannot
// be posted to (the TLS and TCP layers post a step that completes at once), and every WebSocket operation of
// a connection runs on that executor already.

void SimTlsTransport::readSome(boost::asio::mutable_buffer buffer, ReadHandler handler) {
    tls_->async_read_some(buffer, boost::asio::bind_executor(tls_->get_executor(), std::move(handler)));
}

void SimTlsTransport::writeSome(boost::asio::const_buffer buffer, WriteHandler handler) {
    tls_->async_write_some(buffer, boost::asio::bind_executor(tls_->get_executor(), std::move(handler)));
}

void SimTlsTransport::teardown(boost::beast::role_type role, TeardownHandler handler) {
    auto onStrand = boost::asio::bind_executor(tls_->get_executor(), std::move(handler));
    boost::beast::async_teardown(role, *tls_, std::move(onStrand));
}

}  // namespace quarn::tools

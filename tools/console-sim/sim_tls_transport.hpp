#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "sim_connection.hpp"

namespace quarn::tools {

// A connection's TLS stream as the layer under a WebSocket: the same reads, writes and teardown, each
// reaching the TLS stream through one completion handler type. The TLS and TCP operations under every
// WebSocket operation are then compiled once, in this file's source, instead of once per WebSocket
// operation. Like the TLS stream, a read or write moves only the first non-empty buffer of its sequence.
// Used on the connection's strand; the connection outlives it.
class SimTlsTransport {
  public:
    using executor_type = boost::asio::any_io_executor;
    using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using WriteHandler = ReadHandler;
    using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    explicit SimTlsTransport(SimConnection::TlsStream& tls) : tls_(&tls) {}

    executor_type get_executor() { return tls_->get_executor(); }
    // The layers below, so that the WebSocket's timeouts and beast::get_lowest_layer reach the TCP stream.
    SimConnection::TlsStream& next_layer() { return *tls_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto initiate = [this](auto handler, boost::asio::mutable_buffer buffer) {
            readSome(buffer, std::move(handler));
        };
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            initiate, token, firstBuffer<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto initiate = [this](auto handler, boost::asio::const_buffer buffer) {
            writeSome(buffer, std::move(handler));
        };
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            initiate, token, firstBuffer<boost::asio::const_buffer>(buffers));
    }

    // The WebSocket's closing handshake ends with this (found by argument-dependent lookup): the TLS
    // shutdown, then the TCP teardown, as for a TLS stream itself.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, SimTlsTransport& transport, Handler&& handler) {
        transport.teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }

  private:
    template <class Buffer, class Buffers>
    static Buffer firstBuffer(const Buffers& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) {
                return buffer;
            }
        }
        return Buffer();
    }

    void readSome(boost::asio::mutable_buffer buffer, ReadHandler handler);
    void writeSome(boost::asio::const_buffer buffer, WriteHandler handler);
    void teardown(boost::beast::role_type role, TeardownHandler handler);

    SimConnection::TlsStream* tls_;
};

}  // namespace quarn::tools

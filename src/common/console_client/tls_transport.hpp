#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"

namespace quarn::common {

// The TLS stream of one connection to a console.
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A console connection's TLS stream as the layer under the HTTP and WebSocket operations: the same reads,
// writes and closing handshake, each reaching the TLS stream through one completion handler type. The TLS
// and TCP operations under every HTTP or WebSocket operation are then compiled once, in this file's source,
// instead of once per operation. What reaches the TLS stream is what the operation gave: a read fills the
// first non-empty buffer of its sequence, as the TLS stream's own read does, and a write hands it the whole
// sequence. Each completion runs on the executor the operation's handler is associated with (the awaiting
// task's), as it would on the TLS stream itself.
//
// Used from the stream's executor only; the stream outlives the transport and its operations.
class TlsTransport {
  public:
    using executor_type = asio::any_io_executor;
    using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using WriteHandler = ReadHandler;
    using TeardownHandler = asio::any_completion_handler<void(boost::system::error_code)>;
    using WriteBuffers = std::vector<asio::const_buffer>;

    explicit TlsTransport(TlsStream& tls) : tls_(&tls) {}

    executor_type get_executor() { return tls_->get_executor(); }
    // The layers below, so that beast::get_lowest_layer reaches the TCP socket.
    TlsStream& next_layer() { return *tls_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto initiate = [this](auto handler, asio::mutable_buffer buffer) {
            auto executor = handlerExecutor(handler);
            readSome(buffer, std::move(executor), std::move(handler));
        };
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            initiate, token, firstBuffer(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto initiate = [this](auto handler, WriteBuffers sequence) {
            auto executor = handlerExecutor(handler);
            writeSome(std::move(sequence), std::move(executor), std::move(handler));
        };
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            initiate, token,
            WriteBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
    }

    // A WebSocket's closing handshake ends with this (found by argument-dependent lookup): what it does
    // for the TLS stream itself.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, TlsTransport& transport, Handler&& handler) {
        auto executor = transport.handlerExecutor(handler);
        transport.teardown(role, std::move(executor), TeardownHandler(std::forward<Handler>(handler)));
    }

  private:
    template <class Buffers>
    static asio::mutable_buffer firstBuffer(const Buffers& buffers) {
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
            asio::mutable_buffer buffer(*it);
            if (buffer.size() != 0) {
                return buffer;
            }
        }
        return asio::mutable_buffer();
    }

    template <class Handler>
    asio::any_io_executor handlerExecutor(const Handler& handler) const {
        return asio::get_associated_executor(handler, tls_->get_executor());
    }

    void readSome(asio::mutable_buffer buffer, asio::any_io_executor executor, ReadHandler handler);
    void writeSome(WriteBuffers buffers, asio::any_io_executor executor, WriteHandler handler);
    void teardown(boost::beast::role_type role, asio::any_io_executor executor, TeardownHandler handler);

    TlsStream* tls_;
};

}  // namespace quarn::common

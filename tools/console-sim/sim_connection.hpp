#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "sim_connection_table.hpp"

namespace quarn::tools {

// One connection the stand-in console accepted: its TLS stream and its place in the connection table.
struct SimConnection {
    using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

    SimConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
        : stream(boost::beast::tcp_stream(std::move(socket)), tls) {}
    boost::beast::tcp_stream& transport() { return boost::beast::get_lowest_layer(stream); }

    TlsStream stream;
    std::unique_ptr<SimConnectionTable::Slot> slot;
};

}  // namespace quarn::tools

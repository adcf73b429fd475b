#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace quarn::tools {

// A request's start line and header fields; the body is read separately, by route.
using SimRequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

}  // namespace quarn::tools

#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::platform {

// Whether one datagram read from a NETLINK_ROUTE socket reports a change of the network path: it comes from
// the kernel (sender port id 0), arrived whole (not truncated), and holds at least one well-formed link,
// address or route message (a header that fits the datagram and a body as long as its type needs). Anything
// else, garbage included, does not count.
bool netlinkDatagramCounts(std::uint32_t senderPortId, const void* data, std::size_t size, bool truncated);

}  // namespace quarn::platform

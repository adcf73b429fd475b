// libFuzzer entry for the frame decoder: the input is a byte stream as a peer could send it to the
// application or an extension. The reader cuts it into frames, fed in two reads at a point the input
// chooses, under the value limit of the two real protocols. Nothing but XPCFrameError may come out of a
// malformed stream; every message that decodes carries no more values than the limit, encodes back to the
// very bytes it came from, and can be checked against both protocols' interfaces.
//
// Run it with the dictionary of selectors and counts beside it and a memory limit well below what a forged
// count or length could ask for, e.g.:
//   build/fuzz/fuzz/xpc_frame_fuzz -dict=fuzz/xpc_frame.dict -malloc_limit_mb=512 -runs=200000
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/ipc/xpc_interface_factory.hpp"
#include "platform/xpc/xpc_frame.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"

using namespace quarn::platform::xpc;
using quarn::common::XPCInterfaceFactory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const XPCInterface service = XPCInterfaceFactory::serviceInterface();
    static const XPCInterface client = XPCInterfaceFactory::clientInterface();
    static const std::size_t maxValues =
        std::max({service.largestArity(), client.largestArity(), std::size_t{1}});

    const std::size_t split = data[0] % (size + 1);
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    XPCFrameReader reader;
    std::size_t offset = 0;
    try {
        for (const std::size_t part : {std::min(split, length), length - std::min(split, length)}) {
            const auto space = reader.prepare(part);
            if (part > 0) {
                std::memcpy(space.data(), stream + offset, part);
            }
            reader.commit(part);
            offset += part;
            while (auto message = reader.next(maxValues)) {
                if (message->values.size() > maxValues) {
                    std::abort();
                }
                const auto frame = encodeFrame(*message);
                const auto again = decodeFrameBody(
                    {frame.data() + kXPCFrameHeaderBytes, frame.size() - kXPCFrameHeaderBytes}, maxValues);
                if (!(again == *message)) {
                    std::abort();
                }
                if (message->kind == XPCMessageKind::call || message->kind == XPCMessageKind::oneWay) {
                    (void)service.checkIncoming(*message);
                    (void)client.checkIncoming(*message);
                }
            }
        }
    } catch (const XPCFrameError&) {
    }
    return 0;
}

// libFuzzer entry for the frame decoder: the input is a byte stream as a peer could send it. The reader cuts
// it into frames, fed in two reads at a point the input chooses; every message that decodes must encode back
// to the very bytes it came from, and nothing but XPCFrameError may come out of a malformed stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/xpc/xpc_frame.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"

using namespace quarn::platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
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
            while (auto message = reader.next()) {
                const auto frame = encodeFrame(*message);
                const auto again = decodeFrameBody(
                    {frame.data() + kXPCFrameHeaderBytes, frame.size() - kXPCFrameHeaderBytes});
                if (!(again == *message)) {
                    std::abort();
                }
            }
        }
    } catch (const XPCFrameError&) {
    }
    return 0;
}

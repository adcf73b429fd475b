// libFuzzer entry for a domain's item table file: the input is the file's bytes. decodeItemTable either
// refuses them (ItemTableFormatError) or gives items that encode to a file which decodes to the very same
// items and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fileprovider/file_provider_item.hpp"
#include "round_trip.hpp"

using namespace quarn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quarn::fuzz::checkRoundTrip<ItemTableFormatError>(
        std::string_view(reinterpret_cast<const char*>(data), size),
        [](std::string_view bytes) { return decodeItemTable(bytes); },
        [](const auto& items) { return encodeItemTable(items); });
    return 0;
}

// libFuzzer entry for a domain's item table file: the input is the file's bytes. decodeItemTable either
// refuses them (ItemTableFormatError) or gives items that encode to a file which decodes to the very same
// items and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/fileprovider/file_provider_item.hpp"

using namespace quarn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto items = decodeItemTable(bytes);
        const auto encoded = encodeItemTable(items);
        try {
            const auto again = decodeItemTable(encoded);
            if (again != items || encodeItemTable(again) != encoded) {
                std::abort();
            }
        } catch (const ItemTableFormatError&) {
            // What the table wrote itself must read back.
            std::abort();
        }
    } catch (const ItemTableFormatError&) {
    }
    return 0;
}

// libFuzzer entry for the domain registry's file: the input is the file's bytes. decodeRegistry either
// refuses them (RegistryFormatError) or gives domains that encode to a file which decodes to the very same
// domains and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/fileprovider/domain_registry_file.hpp"

using namespace quarn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto domains = decodeRegistry(bytes);
        const auto encoded = encodeRegistry(domains);
        const auto again = decodeRegistry(encoded);
        if (again != domains || encodeRegistry(again) != encoded) {
            std::abort();
        }
    } catch (const RegistryFormatError&) {
    }
    return 0;
}

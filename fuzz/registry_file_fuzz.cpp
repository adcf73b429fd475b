// libFuzzer entry for the domain registry's file: the input is the file's bytes. decodeRegistry either
// refuses them (RegistryFormatError) or gives domains that encode to a file which decodes to the very same
// domains and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fileprovider/domain_registry_file.hpp"
#include "round_trip.hpp"

using namespace quarn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quarn::fuzz::checkRoundTrip<RegistryFormatError>(
        std::string_view(reinterpret_cast<const char*>(data), size),
        [](std::string_view bytes) { return decodeRegistry(bytes); },
        [](const auto& domains) { return encodeRegistry(domains); });
    return 0;
}

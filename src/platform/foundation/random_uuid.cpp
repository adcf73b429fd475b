/*
 * Formats 128 bits from a generator that each thread owns, so calls need no lock.
 */
#include "platform/foundation/random_uuid.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>

namespace quarn::platform {

std::string randomUUIDText(UUIDCase letters) {
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // Replaces bits 12 to 15 with the version digit: a low part of 0xabcd becomes 0x4bcd, the
    // third group.
    const std::uint64_t high = (random() & ~std::uint64_t{0xf000}) | 0x4000;
    // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b.
    const std::uint64_t low = (random() & ~(std::uint64_t{0xc0} << 56)) | (std::uint64_t{0x80} << 56);
    char text[37];
    const auto* format = letters == UUIDCase::upper
                             ? "%08" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%012" PRIX64
                             : "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64;
    std::snprintf(text, sizeof(text), format, high >> 32, (high >> 16) & 0xffff, high & 0xffff, low >> 48,
                  low & std::uint64_t{0xffffffffffff});
    return text;
}

}  // namespace quarn::platform

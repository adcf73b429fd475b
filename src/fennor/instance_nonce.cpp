/*
 * Draws four 32-bit words from std::random_device and writes each as eight hex digits, lowest four
 * bits first, so 0x1234abcd becomes "dcba4321".
 */
#include "fennor/instance_nonce.hpp"

#include <cstdint>
#include <random>

namespace quarn::fennor {

std::string makeInstanceNonce() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device source;
    std::string nonce;
    nonce.reserve(32);
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = source();
        for (int digit = 0; digit < 8; ++digit) {
            nonce += kDigits[bits & 0xF];
            bits >>= 4;
        }
    }
    return nonce;
}

}  // namespace quarn::fennor

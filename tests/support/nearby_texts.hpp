#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

namespace quarn::testing {

// Texts a byte or three away from a given one: each of one to three edits erases a byte, inserts one of
// `alphabet` or replaces a byte with one of it, at a random place. The sequence is the same on every run
// for the same seed, so a failing text can be found again.
class NearbyTexts {
  public:
    explicit NearbyTexts(std::string alphabet, std::uint32_t seed = 20240501)
        : alphabet_(std::move(alphabet)), random_(seed) {}

    // The next text near `text`, which must not be empty.
    std::string next(std::string text) {
        for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
            const std::size_t at = pick(text.size());
            switch (pick(3)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, alphabet_[pick(alphabet_.size())]);
                    break;
                default:
                    text[at] = alphabet_[pick(alphabet_.size())];
                    break;
            }
        }
        return text;
    }

  private:
    std::string alphabet_;
    std::mt19937 random_;

    std::size_t pick(std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random_);
    }
};

}  // namespace quarn::testing

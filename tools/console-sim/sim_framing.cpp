/*
 * Finds a framing by its exact name, case included, in a fixed table; a name outside the table
 * gives nullopt, which leaves it to the caller to choose an answer.
 */
#include "sim_framing.hpp"

#include <array>
#include <utility>

namespace quarn::tools {

std::optional<SimFraming> simFramingNamed(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, SimFraming>, 5> kNames{{
        {"normal", SimFraming::normal},
        {"close", SimFraming::close},
        {"http10", SimFraming::http10},
        {"untilClose", SimFraming::untilClose},
        {"drop", SimFraming::drop},
    }};
    for (const auto& [known, framing] : kNames) {
        if (known == name) {
            return framing;
        }
    }
    return std::nullopt;
}

}  // namespace quarn::tools

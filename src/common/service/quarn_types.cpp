/*
 * Maps an event text back to its enum value by table index, so both must keep the same order.
 */
#include "common/service/quarn_types.hpp"

namespace quarn::common {

std::optional<OVXEventId> ovxEventIdFromText(std::string_view value) {
    for (std::size_t i = 0; i < kOVXEventIdTexts.size(); ++i) {
        if (kOVXEventIdTexts[i] == value) {
            return static_cast<OVXEventId>(i);
        }
    }
    return std::nullopt;
}

}  // namespace quarn::common

/*
 * Names the value types and moves optional values out of the variant. The numbers given to
 * std::get are storage positions, which equal the type tags, so a new type needs the same place in
 * both lists.
 */
#include "platform/xpc/xpc_value.hpp"

namespace quarn::platform::xpc {

std::string_view typeName(XPCValueType type) {
    switch (type) {
        case XPCValueType::nil:
            return "nil";
        case XPCValueType::text:
            return "text";
        case XPCValueType::i32:
            return "i32";
        case XPCValueType::u32:
            return "u32";
        case XPCValueType::u64:
            return "u64";
        case XPCValueType::boolean:
            return "bool";
        case XPCValueType::bytes:
            return "bytes";
        case XPCValueType::error:
            return "error";
    }
    // Reached only by a number cast to the enum without an enumerator of its own, such as 9.
    return "unknown";
}

std::optional<std::string> XPCValue::takeOptionalText() {
    if (isNil()) {
        return std::nullopt;
    }
    // The value left behind still has the text type; it does not become nil.
    return std::move(std::get<1>(storage_));
}

std::optional<XPCBytes> XPCValue::takeOptionalBytes() {
    if (isNil()) {
        return std::nullopt;
    }
    return std::move(std::get<6>(storage_));
}

std::optional<XPCError> XPCValue::takeOptionalError() {
    if (isNil()) {
        return std::nullopt;
    }
    return std::move(std::get<7>(storage_));
}

}  // namespace quarn::platform::xpc

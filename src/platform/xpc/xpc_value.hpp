#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/xpc/xpc_error.hpp"

namespace quarn::platform::xpc {

// The types a value crossing a connection can have. The numbers are the type tags on the wire.
enum class XPCValueType : std::uint8_t {
    nil = 0,
    text = 1,
    i32 = 2,
    u32 = 3,
    u64 = 4,
    boolean = 5,
    bytes = 6,
    error = 7,
};

// "nil", "text", "i32", "u32", "u64", "bool", "bytes", "error".
std::string_view typeName(XPCValueType type);

// One argument or reply value: nil or a value of one of the types above. Made through the named makers (a
// bare integer would be ambiguous between the integer types); read back through the accessors, which throw
// std::bad_variant_access when the value has another type. An empty text is a text, not nil.
class XPCValue {
  public:
    XPCValue() = default;  // nil

    static XPCValue nil() { return XPCValue(); }
    static XPCValue text(std::string value) {
        return XPCValue(Storage(std::in_place_index<1>, std::move(value)));
    }
    static XPCValue i32(std::int32_t value) { return XPCValue(Storage(std::in_place_index<2>, value)); }
    static XPCValue u32(std::uint32_t value) { return XPCValue(Storage(std::in_place_index<3>, value)); }
    static XPCValue u64(std::uint64_t value) { return XPCValue(Storage(std::in_place_index<4>, value)); }
    static XPCValue boolean(bool value) { return XPCValue(Storage(std::in_place_index<5>, value)); }
    static XPCValue bytes(XPCBytes value) {
        return XPCValue(Storage(std::in_place_index<6>, std::move(value)));
    }
    static XPCValue error(XPCError value) {
        return XPCValue(Storage(std::in_place_index<7>, std::move(value)));
    }

    // Nil for none.
    static XPCValue optionalText(std::optional<std::string> value) {
        return value ? text(std::move(*value)) : nil();
    }
    static XPCValue optionalBytes(std::optional<XPCBytes> value) {
        return value ? bytes(std::move(*value)) : nil();
    }
    static XPCValue optionalError(std::optional<XPCError> value) {
        return value ? error(std::move(*value)) : nil();
    }

    XPCValueType type() const { return static_cast<XPCValueType>(storage_.index()); }
    bool isNil() const { return storage_.index() == 0; }

    const std::string& asText() const { return std::get<1>(storage_); }
    std::int32_t asI32() const { return std::get<2>(storage_); }
    std::uint32_t asU32() const { return std::get<3>(storage_); }
    std::uint64_t asU64() const { return std::get<4>(storage_); }
    bool asBool() const { return std::get<5>(storage_); }
    const XPCBytes& asBytes() const { return std::get<6>(storage_); }
    const XPCError& asError() const { return std::get<7>(storage_); }

    // Move the value out: none for nil, the value for its type; another type throws std::bad_variant_access.
    std::string takeText() { return std::move(std::get<1>(storage_)); }
    std::optional<std::string> takeOptionalText();
    std::optional<XPCBytes> takeOptionalBytes();
    std::optional<XPCError> takeOptionalError();

    bool operator==(const XPCValue&) const = default;

  private:
    using Storage = std::variant<std::monostate, std::string, std::int32_t, std::uint32_t, std::uint64_t,
                                 bool, XPCBytes, XPCError>;

    explicit XPCValue(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_;
};

}  // namespace quarn::platform::xpc

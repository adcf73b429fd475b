#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/xpc_message.hpp"
#include "platform/xpc/xpc_value.hpp"

namespace quarn::platform::xpc {

// One declared argument or reply value: its type, and whether it may be nil instead. An empty text is a
// value, so "optional" only decides about nil.
struct XPCSlot {
    XPCValueType type = XPCValueType::text;
    bool optional = false;

    static XPCSlot of(XPCValueType type) { return {type, false}; }
    static XPCSlot optionalOf(XPCValueType type) { return {type, true}; }

    bool operator==(const XPCSlot&) const = default;
};

// One selector of a protocol: its argument values and, for a call, its reply values. A selector without a
// reply is one-way.
struct XPCSelectorDeclaration {
    std::string selector;
    std::vector<XPCSlot> arguments;
    std::optional<std::vector<XPCSlot>> reply;

    bool isOneWay() const { return !reply.has_value(); }
    bool operator==(const XPCSelectorDeclaration&) const = default;
};

// The table of a protocol's selectors, in declaration order: what may cross a connection in one direction.
// A connection checks every incoming message against its exported interface and every reply against the
// remote interface it called. Copies share one immutable table.
class XPCInterface {
  public:
    // An interface with no selectors: every message is refused.
    XPCInterface();
    // Throws std::invalid_argument for an empty or repeated selector, or a nil slot type.
    XPCInterface(std::string protocolName, std::vector<XPCSelectorDeclaration> selectors);
    // Copies share the table. There is no move: a moved-from interface would have no table at all.
    XPCInterface(const XPCInterface&) = default;
    XPCInterface& operator=(const XPCInterface&) = default;

    const std::string& protocolName() const;
    const std::vector<XPCSelectorDeclaration>& selectors() const;
    // The declaration of `selector`, or null when the interface has none.
    const XPCSelectorDeclaration* find(std::string_view selector) const;
    // The most values one message of this interface carries: the longest argument list or reply of any of
    // its selectors (0 for an interface without selectors). A frame that announces more cannot fit.
    std::size_t largestArity() const;

    // Why an incoming call or one-way message does not fit this interface, or none when it does. The text
    // names the selector and the fault, never a value.
    std::optional<std::string> checkIncoming(const XPCMessage& message) const;

    // Why `values` do not fit `slots` ("value 2 is nil where a text is required"): a wrong count, a wrong
    // type or nil where the slot is not optional. None when they fit.
    static std::optional<std::string> checkValues(const std::vector<XPCSlot>& slots,
                                                  const std::vector<XPCValue>& values);

    // Same protocol name and the same selectors in the same order.
    friend bool operator==(const XPCInterface& a, const XPCInterface& b);

  private:
    struct Table;
    std::shared_ptr<const Table> table_;
};

// A selector as it may be written into a log line: quoted, cut to 80 characters, with control and non-ASCII
// bytes escaped, since an undeclared selector comes from the peer.
std::string printableSelector(std::string_view selector);

}  // namespace quarn::platform::xpc

/*
 * An interface is built once into a table that is checked while it is filled and constant
 * afterwards, and lookups and comparisons read it without locking. The constructor indexes the
 * selectors by name and works out the largest arity. checkIncoming() goes from the selector to its
 * declaration, then to the message kind, then to checkValues(), and stops at the first fault,
 * which it returns as text.
 */
#include "platform/xpc/xpc_interface.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quarn::platform::xpc {

// The index keys are views into the strings held by `selectors`, so that vector must not change
// once indexing has begun. Copies of an interface share the table and not its contents, which
// keeps the views valid.
struct XPCInterface::Table {
    std::string protocolName;
    std::vector<XPCSelectorDeclaration> selectors;
    std::unordered_map<std::string_view, std::size_t> indexBySelector;
    std::size_t largestArity = 0;
};

XPCInterface::XPCInterface() : XPCInterface(std::string(), {}) {}

XPCInterface::XPCInterface(std::string protocolName, std::vector<XPCSelectorDeclaration> selectors) {
    auto table = std::make_shared<Table>();
    table->protocolName = std::move(protocolName);
    // Moved into its final place before the loop, because the index takes views of these strings.
    table->selectors = std::move(selectors);
    for (std::size_t i = 0; i < table->selectors.size(); ++i) {
        const auto& declaration = table->selectors[i];
        if (declaration.selector.empty()) {
            throw std::invalid_argument("XPC interface " + table->protocolName + ": empty selector");
        }
        auto hasNil = [](const std::vector<XPCSlot>& slots) {
            for (const auto& slot : slots) {
                if (slot.type == XPCValueType::nil) {
                    return true;
                }
            }
            return false;
        };
        // Nil is expressed by a slot's optional flag. A slot of type nil would have no value type
        // to check against.
        if (hasNil(declaration.arguments) || (declaration.reply && hasNil(*declaration.reply))) {
            throw std::invalid_argument("XPC interface " + table->protocolName + ": " + declaration.selector +
                                        " declares a nil slot");
        }
        // emplace() leaves an existing entry alone and reports false, which is how a repeated
        // selector shows.
        if (!table->indexBySelector.emplace(declaration.selector, i).second) {
            throw std::invalid_argument("XPC interface " + table->protocolName + ": " + declaration.selector +
                                        " is declared twice");
        }
        // Arguments and replies count alike: a selector with 2 arguments and 3 reply values raises
        // the arity to 3.
        table->largestArity = std::max(table->largestArity, declaration.arguments.size());
        if (declaration.reply) {
            table->largestArity = std::max(table->largestArity, declaration.reply->size());
        }
    }
    // Published last, so a declaration that throws leaves no half-built interface behind.
    table_ = std::move(table);
}

const std::string& XPCInterface::protocolName() const {
    return table_->protocolName;
}

const std::vector<XPCSelectorDeclaration>& XPCInterface::selectors() const {
    return table_->selectors;
}

// The pointer leads into the shared table and stays valid as long as some copy of this interface
// holds it.
const XPCSelectorDeclaration* XPCInterface::find(std::string_view selector) const {
    const auto found = table_->indexBySelector.find(selector);
    return found == table_->indexBySelector.end() ? nullptr : &table_->selectors[found->second];
}

std::size_t XPCInterface::largestArity() const {
    return table_->largestArity;
}

std::optional<std::string> XPCInterface::checkIncoming(const XPCMessage& message) const {
    const auto* declaration = find(message.selector);
    if (declaration == nullptr) {
        // The selector is the sender's text here, so it is escaped. Further down the declaration's
        // own text is quoted instead.
        return "undeclared selector " + printableSelector(message.selector);
    }
    const std::string quoted = "'" + declaration->selector + "'";
    if (message.kind == XPCMessageKind::call && declaration->isOneWay()) {
        return quoted + " is one-way but arrived as a call";
    }
    if (message.kind == XPCMessageKind::oneWay && !declaration->isOneWay()) {
        return quoted + " expects a reply but arrived as one-way";
    }
    // Calls and one-way messages that match the declaration have passed by now; this stops a reply
    // kind that carries a declared selector.
    if (message.kind != XPCMessageKind::call && message.kind != XPCMessageKind::oneWay) {
        return quoted + " arrived as a " + std::string(kindName(message.kind));
    }
    if (auto fault = checkValues(declaration->arguments, message.values)) {
        return quoted + ": " + *fault;
    }
    return std::nullopt;
}

std::optional<std::string> XPCInterface::checkValues(const std::vector<XPCSlot>& slots,
                                                     const std::vector<XPCValue>& values) {
    // Equal counts are what allow the loop below to index both vectors with one i.
    if (values.size() != slots.size()) {
        return std::to_string(values.size()) + " values where " + std::to_string(slots.size()) +
               " are declared";
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto type = values[i].type();
        // Nil is settled before the types are compared, since it would differ from the slot's type
        // even where the slot is optional.
        if (type == XPCValueType::nil) {
            if (!slots[i].optional) {
                // Positions are given from 1, so a fault at i = 1 reads "value 2".
                return "value " + std::to_string(i + 1) + " is nil where a " +
                       std::string(typeName(slots[i].type)) + " is required";
            }
            continue;
        }
        if (type != slots[i].type) {
            return "value " + std::to_string(i + 1) + " is " + std::string(typeName(type)) + " where " +
                   std::string(typeName(slots[i].type)) + " is declared";
        }
    }
    return std::nullopt;
}

bool operator==(const XPCInterface& a, const XPCInterface& b) {
    // Copies share a table and compare equal at once. The index and the arity follow from the
    // selectors and need no comparison.
    return a.table_ == b.table_ ||
           (a.table_->protocolName == b.table_->protocolName && a.table_->selectors == b.table_->selectors);
}

std::string printableSelector(std::string_view selector) {
    constexpr std::size_t kShown = 80;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (std::size_t i = 0; i < selector.size() && i < kShown; ++i) {
        // Unsigned, so that a byte such as C3 hex gives the table indexes 12 and 3; a negative
        // char would index outside kHex.
        const auto c = static_cast<unsigned char>(selector[i]);
        // Backslash and quote are escaped too, so the text can neither imitate an escape nor end
        // the quotes early. A newline comes out as \x0a.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += "'";
    // The limit counts selector bytes, not output: 80 escaped bytes take 320 characters. The dots
    // stand outside the quotes, apart from any dots in the selector.
    if (selector.size() > kShown) {
        out += "...";
    }
    return out;
}

}  // namespace quarn::platform::xpc

/*
 * Exercises the checks that an interface declaration makes on incoming messages: the selector, the
 * kind of message, the number of values and the type of each. Messages built against one sample
 * declaration go through checkIncoming(), which answers nothing for an accepted message and a
 * fault text for a refused one. A marker string planted among the values shows that the fault
 * texts do not quote them. The remaining tests cover declarations refused at construction,
 * equality between interfaces and the escaping of selectors in printed text.
 */
#include "platform/xpc/xpc_interface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::platform::xpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in the token or cursor place of the cases below, so a fault that quoted the values it
// refused would contain this text.
const std::string kSecret = "tok-5ecret";

XPCInterface sampleInterface() {
    // The reply is not one of the declared values: the first selector has four parts but three
    // slots, and the reply's own slots follow in a separate list. std::nullopt in that place makes
    // "note:" one-way.
    return XPCInterface("Sample",
                        {
                            {"connectWithToken:cursor:limit:reply:",
                             {XPCSlot::of(XPCValueType::text), XPCSlot::optionalOf(XPCValueType::text),
                              XPCSlot::of(XPCValueType::i32)},
                             std::vector<XPCSlot>{XPCSlot::optionalOf(XPCValueType::error)}},
                            {"note:", {XPCSlot::of(XPCValueType::u64)}, std::nullopt},
                        });
}

XPCMessage connectCall(XPCValue token, XPCValue cursor, XPCValue limit) {
    return XPCMessage{XPCMessageKind::call,
                      1,
                      "connectWithToken:cursor:limit:reply:",
                      {std::move(token), std::move(cursor), std::move(limit)}};
}

TEST(XPCInterface, ChecksIncomingMessagesAndNamesSelectorAndFaultButNoValue) {
    struct Case {
        const char* name;
        XPCMessage message;
        std::optional<std::string> fault;  // none: accepted
    };
    // Positions in the expected texts count from 1, so the token is value 1 and the limit is value
    // 3.
    const std::vector<Case> cases{
        {"fits", connectCall(XPCValue::text(kSecret), XPCValue::text("c"), XPCValue::i32(5)), std::nullopt},
        {"nil where optional", connectCall(XPCValue::text(kSecret), XPCValue::nil(), XPCValue::i32(5)),
         std::nullopt},
        {"empty text is a value", connectCall(XPCValue::text(""), XPCValue::text(""), XPCValue::i32(0)),
         std::nullopt},
        {"nil where required", connectCall(XPCValue::nil(), XPCValue::text(kSecret), XPCValue::i32(5)),
         "'connectWithToken:cursor:limit:reply:': value 1 is nil where a text is required"},
        {"nil integer", connectCall(XPCValue::text(kSecret), XPCValue::nil(), XPCValue::nil()),
         "value 3 is nil where a i32 is required"},
        {"wrong type", connectCall(XPCValue::text(kSecret), XPCValue::nil(), XPCValue::u32(5)),
         "'connectWithToken:cursor:limit:reply:': value 3 is u32 where i32 is declared"},
        {"too few values",
         XPCMessage{
             XPCMessageKind::call, 1, "connectWithToken:cursor:limit:reply:", {XPCValue::text(kSecret)}},
         "'connectWithToken:cursor:limit:reply:': 1 values where 3 are declared"},
        {"undeclared selector", XPCMessage{XPCMessageKind::call, 1, "steal:", {XPCValue::text(kSecret)}},
         "undeclared selector 'steal:'"},
        {"call of a one-way selector", XPCMessage{XPCMessageKind::call, 1, "note:", {XPCValue::u64(1)}},
         "'note:' is one-way but arrived as a call"},
        {"one-way for a call",
         XPCMessage{XPCMessageKind::oneWay, 1, "connectWithToken:cursor:limit:reply:", {}},
         "'connectWithToken:cursor:limit:reply:' expects a reply but arrived as one-way"},
    };
    const auto interface = sampleInterface();
    for (const auto& c : cases) {
        const auto fault = interface.checkIncoming(c.message);
        if (!c.fault) {
            EXPECT_EQ(fault, std::nullopt) << c.name;
            continue;
        }
        // Ends the test when no fault came, because the next lines dereference it.
        ASSERT_TRUE(fault) << c.name;
        EXPECT_THAT(*fault, HasSubstr(*c.fault)) << c.name;
        EXPECT_THAT(*fault, Not(HasSubstr(kSecret))) << c.name;
    }
}

TEST(XPCInterface, RefusesDeclarationsItCouldNotCheck) {
    const auto text = XPCSlot::of(XPCValueType::text);
    EXPECT_THROW(XPCInterface("P", {{"", {}, std::nullopt}}), std::invalid_argument);
    // The two declarations differ in their slots, yet the repeated selector is enough to refuse
    // the interface.
    EXPECT_THROW(XPCInterface("P", {{"a:", {text}, std::nullopt}, {"a:", {}, std::nullopt}}),
                 std::invalid_argument);
    EXPECT_THROW(XPCInterface("P", {{"a:", {XPCSlot::of(XPCValueType::nil)}, std::nullopt}}),
                 std::invalid_argument);
}

TEST(XPCInterface, ComparesByProtocolAndSelectors) {
    EXPECT_EQ(sampleInterface(), sampleInterface());
    EXPECT_FALSE(sampleInterface() == XPCInterface("Sample", {}));
    EXPECT_FALSE(sampleInterface() == XPCInterface());
    EXPECT_EQ(XPCInterface().find("note:"), nullptr);
}

TEST(XPCInterface, PrintsAPeerSelectorSafely) {
    EXPECT_EQ(printableSelector("ping:"), "'ping:'");
    // Five bytes go in. The newline, quote, backslash and 0xFF each come out as a hex escape, so a
    // quote inside the selector cannot be taken for the closing one.
    EXPECT_EQ(printableSelector(std::string("a\n'\\\xFF", 5)), "'a\\x0a\\x27\\x5c\\xff'");
    // A selector of 100 characters is cut to 80, and the dots stand outside the quotes to tell the
    // cut from the text.
    EXPECT_EQ(printableSelector(std::string(100, 'x')), "'" + std::string(80, 'x') + "'...");
}

}  // namespace
}  // namespace quarn::platform::xpc

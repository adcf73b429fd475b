/*
 * Holds the two declared interfaces, service and client, against written-out lists of selectors,
 * value types and order, and checks which arguments may arrive as nil. Interfaces are turned into
 * lines of text, so a difference shows up as a readable signature. The nil test goes through the
 * declarations themselves, building a valid message for each and replacing one argument at a time.
 * A deliberate change to an interface therefore has to be made in the expected lists too.
 */
#include "common/ipc/xpc_interface_factory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::common {
namespace {

using platform::xpc::XPCInterface;
using platform::xpc::XPCMessage;
using platform::xpc::XPCMessageKind;
using platform::xpc::XPCSlot;
using platform::xpc::XPCValue;
using platform::xpc::XPCValueType;

// Joins the type names with spaces and puts a question mark after an optional one: a text, an i32
// and an optional text give "text i32 text?". No slots give an empty text.
std::string slotsText(const std::vector<XPCSlot>& slots) {
    std::string text;
    for (const auto& slot : slots) {
        text += (text.empty() ? "" : " ") + std::string(platform::xpc::typeName(slot.type)) +
                (slot.optional ? "?" : "");
    }
    return text;
}

// "selector (argument types) -> (reply types)", "?" marking what may be nil; "-> one-way" for no reply.
std::vector<std::string> signatures(const XPCInterface& interface) {
    std::vector<std::string> out;
    // Keeps the order of the declarations, so a comparison with the expected list also catches two
    // requests that changed places.
    for (const auto& d : interface.selectors()) {
        // A reply that carries no values differs from no reply at all: the first prints as "()",
        // the second as "one-way".
        out.push_back(d.selector + " (" + slotsText(d.arguments) + ") -> " +
                      (d.reply ? "(" + slotsText(*d.reply) + ")" : "one-way"));
    }
    return out;
}

// The extension is built against these selectors, types and orders: they must not drift.
TEST(XPCInterfaceFactory, TheServiceInterfaceListsTheNineteenRequestsInDeclarationOrder) {
    // Neighbouring literals without a comma between them are joined into one entry, so long
    // signatures run over several lines. A forgotten comma would merge two entries and fail the
    // comparison.
    const std::vector<std::string> expected{
        "connectWithConsoleId:token:reply: (text text) -> (error?)",
        "disconnectWithConsoleId:reply: (text) -> (error?)",
        "getConnectionStateWithConsoleId:reply: (text) -> (i32)",
        "getSyncRankWithConsoleId:reply: (text) -> (bytes? error?)",
        "getRootChildrenWithConsoleId:reply: (text) -> (bytes? error?)",
        "enumerateChangesWithConsoleId:anchor:limit:reply: (text text i32) -> (bytes? error?)",
        "enumerateItemsWithConsoleId:fileId:limit:cursor:recursive:reply: (text text i32 text? bool) -> "
        "(bytes? "
        "error?)",
        "getItemMetadataWithConsoleId:fileId:reply: (text text) -> (bytes? error?)",
        "createFolderWithConsoleId:parentId:name:reply: (text text text) -> (bytes? error?)",
        "modifyItemWithConsoleId:fileId:action:name:parentId:mtag:reply: (text text u32 text? text? text?) "
        "-> "
        "(bytes? error?)",
        "deleteItemWithConsoleId:fileId:ctag:anchor:reply: (text text text? text?) -> (bytes? error?)",
        "getThumbnailWithConsoleId:fileId:reply: (text text) -> (bytes? bytes? error?)",
        "downloadFileWithConsoleId:fileId:localPath:fileSize:ctag:operationId:reply: (text text text u64 "
        "text? "
        "text) -> (bytes? error?)",
        "fetchContentWithConsoleId:fileId:startByte:endByte:ctag:operationId:reply: (text text u64 u64 text? "
        "text) "
        "-> (bytes? bytes? error?)",
        "uploadFileWithConsoleId:parentId:name:filePath:fileSize:ctag:modifyTime:ifNotExists:operationId:"
        "reply: "
        "(text text text text u64 text? text? bool text) -> (bytes? error?)",
        "cancelTaskWithConsoleId:taskId:reply: (text text) -> (bool)",
        "showShareLinkWindowWithConsoleId:fileId:reply: (text text) -> (error?)",
        "notifyLowLocalStorageFromFileViewer:reply: (bool) -> (error?)",
        "notifyLockedQuarnOpenWithFileName:reply: (text) -> (error?)",
    };
    EXPECT_EQ(signatures(XPCInterfaceFactory::serviceInterface()), expected);
    // The signatures do not contain the protocol name, so it is checked separately.
    EXPECT_EQ(XPCInterfaceFactory::serviceInterface().protocolName(), "SDKServiceProtocol");
}

TEST(XPCInterfaceFactory, TheClientInterfaceListsTheFourMessagesInDeclarationOrder) {
    // Covers the three reply forms: the first two messages are one-way, pingWithReply returns a
    // flag, and cancelAllInFlightRequestsWithReply gets a reply without values.
    const std::vector<std::string> expected{
        "progressDidUpdateWithOperationId:current:total: (text u64 u64) -> one-way",
        "quarnNotificationDidOccurWithConsoleId:messageType:eventType:payloadJson: (text text text text) -> "
        "one-way",
        "pingWithReply: () -> (bool)",
        "cancelAllInFlightRequestsWithReply: () -> ()",
    };
    EXPECT_EQ(signatures(XPCInterfaceFactory::clientInterface()), expected);
    EXPECT_EQ(XPCInterfaceFactory::clientInterface().protocolName(), "SDKClientProtocol");
}

// Gives an empty, zero or false value of the wanted type, so that a message built from these fits
// its declaration. The switch has no default label, so compilers can warn when a new type is not
// handled.
XPCValue sampleOf(XPCValueType type) {
    switch (type) {
        case XPCValueType::text:
            return XPCValue::text("");
        case XPCValueType::i32:
            return XPCValue::i32(0);
        case XPCValueType::u32:
            return XPCValue::u32(0);
        case XPCValueType::u64:
            return XPCValue::u64(0);
        case XPCValueType::boolean:
            return XPCValue::boolean(false);
        case XPCValueType::bytes:
            return XPCValue::bytes({});
        case XPCValueType::error:
            return XPCValue::error({});
        // Has no value of its own and falls out of the switch to the nil returned at the end.
        case XPCValueType::nil:
            break;
    }
    return XPCValue::nil();
}

// Every argument of every message, in turn, arrives as nil: only the optional texts take it.
TEST(XPCInterfaceFactory, NilArrivesOnlyWhereAnArgumentIsOptional) {
    // Filled in the order of interfaces, declarations and arguments, which is the order the
    // expected list has to follow.
    std::vector<std::string> acceptedNil;
    for (const auto& interface :
         {XPCInterfaceFactory::serviceInterface(), XPCInterfaceFactory::clientInterface()}) {
        for (const auto& declaration : interface.selectors()) {
            // The kind follows the declaration, so that a message is not refused for being a call
            // where a one-way message is declared, or the reverse.
            XPCMessage message{declaration.isOneWay() ? XPCMessageKind::oneWay : XPCMessageKind::call,
                               1,
                               declaration.selector,
                               {}};
            for (const auto& slot : declaration.arguments) {
                message.values.push_back(sampleOf(slot.type));
            }
            // The message must pass with all samples in place. Only then does a refusal further
            // down come from the nil and not from something else in the message.
            ASSERT_EQ(interface.checkIncoming(message), std::nullopt) << declaration.selector;
            for (std::size_t i = 0; i < message.values.size(); ++i) {
                // A fresh copy for each position, so exactly one argument is nil at a time.
                auto withNil = message;
                withNil.values[i] = XPCValue::nil();
                // checkIncoming() returns a problem or nothing, so an empty result means that the
                // nil was accepted.
                if (!interface.checkIncoming(withNil)) {
                    // Positions count from 1: index 3 of enumerateItems, the cursor, is listed as
                    // #4.
                    acceptedNil.push_back(declaration.selector + " #" + std::to_string(i + 1));
                }
            }
        }
    }
    // These are the arguments marked with a question mark in the service signatures above. No
    // client message appears, since none of them has an optional argument.
    const std::vector<std::string> optional{
        "enumerateItemsWithConsoleId:fileId:limit:cursor:recursive:reply: #4",
        "modifyItemWithConsoleId:fileId:action:name:parentId:mtag:reply: #4",
        "modifyItemWithConsoleId:fileId:action:name:parentId:mtag:reply: #5",
        "modifyItemWithConsoleId:fileId:action:name:parentId:mtag:reply: #6",
        "deleteItemWithConsoleId:fileId:ctag:anchor:reply: #3",
        "deleteItemWithConsoleId:fileId:ctag:anchor:reply: #4",
        "downloadFileWithConsoleId:fileId:localPath:fileSize:ctag:operationId:reply: #5",
        "fetchContentWithConsoleId:fileId:startByte:endByte:ctag:operationId:reply: #5",
        "uploadFileWithConsoleId:parentId:name:filePath:fileSize:ctag:modifyTime:ifNotExists:operationId:"
        "reply: #6",
        "uploadFileWithConsoleId:parentId:name:filePath:fileSize:ctag:modifyTime:ifNotExists:operationId:"
        "reply: #7",
    };
    EXPECT_EQ(acceptedNil, optional);
}

}  // namespace
}  // namespace quarn::common

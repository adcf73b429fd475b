/*
 * Checks how HTTP statuses and thrown exceptions become share link errors, and which texts those
 * errors show. Statuses are mapped together with the operation that failed; exceptions are tested
 * both for being a timeout and, when they are a QuarnError, for the error they map to. Titles,
 * messages and button texts come from a translation table shared by the whole process, so the text
 * tests put it into a known state.
 */
#include "sharelink/share_link_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "common/log/localized_text.hpp"
#include "common/service/quarn_error.hpp"
#include "common/service/quarn_share_link.hpp"
#include "common/service/quarn_types.hpp"

namespace quarn {
namespace {

using common::QuarnError;
using common::SDKError;
using common::SDKErrorCode;
using Op = ShareLinkOperation;

struct StatusCase {
    int status;
    Op operation;
    ShareLinkError expected;
};

class StatusMappingTest : public ::testing::TestWithParam<StatusCase> {};

// The operation matters to the result for 403, where it becomes part of the error and later of its
// title.
TEST_P(StatusMappingTest, MapsTheStatusForTheOperation) {
    EXPECT_EQ(ShareLinkError::fromStatus(GetParam().status, GetParam().operation), GetParam().expected);
}

// Statuses without a case of their own become a server error that keeps the number. That holds
// even for 0 and for 200, which is no failure status in HTTP.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusMappingTest,
                         ::testing::Values(StatusCase{403, Op::create, ShareLinkError::disabled(Op::create)},
                                           StatusCase{403, Op::update, ShareLinkError::disabled(Op::update)},
                                           StatusCase{403, Op::remove, ShareLinkError::disabled(Op::remove)},
                                           StatusCase{404, Op::update, ShareLinkError::fileNotFound()},
                                           StatusCase{408, Op::create, ShareLinkError::timeout()},
                                           StatusCase{409, Op::create, ShareLinkError::alreadyExists()},
                                           StatusCase{402, Op::create, ShareLinkError::serverError(402)},
                                           StatusCase{405, Op::create, ShareLinkError::serverError(405)},
                                           StatusCase{406, Op::create, ShareLinkError::serverError(406)},
                                           StatusCase{407, Op::create, ShareLinkError::serverError(407)},
                                           StatusCase{410, Op::create, ShareLinkError::serverError(410)},
                                           StatusCase{500, Op::remove, ShareLinkError::serverError(500)},
                                           StatusCase{0, Op::create, ShareLinkError::serverError(0)},
                                           StatusCase{200, Op::create, ShareLinkError::serverError(200)}));

// Two errors of the same kind still differ when their status or operation differs, so the mapping
// tests above compare the payload as well as the kind.
TEST(ShareLinkErrorTest, ValuesAreEqualByCaseAndPayload) {
    EXPECT_EQ(ShareLinkError::serverError(500), ShareLinkError::serverError(500));
    EXPECT_NE(ShareLinkError::serverError(500), ShareLinkError::serverError(0));
    EXPECT_NE(ShareLinkError::disabled(Op::update), ShareLinkError::disabled(Op::create));
    EXPECT_EQ(ShareLinkError::fromStatus(408, Op::update), ShareLinkError::timeout());
    EXPECT_NE(ShareLinkError::fileNotFound(), ShareLinkError::alreadyExists());
}

// Puts an exception inside a QuarnError, to test that the mapping looks at the inner cause and not
// only at the outer type.
std::exception_ptr wrapping(std::exception_ptr inner) {
    return std::make_exception_ptr(QuarnError::wrapping(std::move(inner)));
}

// One thrown error and its two expected readings. The name also becomes the test's name, so it
// must be unique and made of letters, digits or underscores.
struct ThrownCase {
    std::string name;
    std::exception_ptr error;
    ShareLinkError fromQuarnError;  // shareLinkError(from:) for the create operation (QuarnErrors only)
    bool timeout;
};

class ThrownErrorTest : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(ThrownErrorTest, MapsAndTellsTimeouts) {
    const auto& param = GetParam();
    // Runs for every row, including the null pointer, which must count as no timeout.
    EXPECT_EQ(isTimeoutError(param.error), param.timeout);
    // Rethrowing a null exception_ptr is undefined behaviour, so the row without an error stops
    // here.
    if (!param.error) {
        return;
    }
    // An exception_ptr gives no access to its object; rethrowing and catching by type is the way
    // to reach the QuarnError. Other types end in the empty handler, as the mapping takes a
    // QuarnError only.
    try {
        std::rethrow_exception(param.error);
    } catch (const QuarnError& error) {
        EXPECT_EQ(shareLinkError(error, Op::create), param.fromQuarnError);
    } catch (...) {
    }
}

// A bare SDK timeout and a wrapped one both count as timeouts, but only the wrapped one reaches
// the mapping. In the rows with a bare SDK or decoding error, or with none, the server error is a
// filler that is not compared.
INSTANTIATE_TEST_SUITE_P(
    Errors, ThrownErrorTest,
    ::testing::Values(
        ThrownCase{"sdkTimeout", std::make_exception_ptr(SDKError(SDKErrorCode::timeout, "late")),
                   ShareLinkError::serverError(0), true},
        ThrownCase{"sdkOther", std::make_exception_ptr(SDKError(SDKErrorCode::transport, "reset")),
                   ShareLinkError::serverError(0), false},
        ThrownCase{"wrappedTimeout",
                   wrapping(std::make_exception_ptr(SDKError(SDKErrorCode::timeout, "late"))),
                   ShareLinkError::timeout(), true},
        ThrownCase{"wrappedOther",
                   wrapping(std::make_exception_ptr(SDKError(SDKErrorCode::notConnected, "x"))),
                   ShareLinkError::serverError(0), false},
        ThrownCase{"wrappedDecoding", wrapping(std::make_exception_ptr(common::ShareLinkDecodeError("bad"))),
                   ShareLinkError::serverError(0), false},
        ThrownCase{"notFound", std::make_exception_ptr(QuarnError::notFound("gone")),
                   ShareLinkError::fileNotFound(), false},
        ThrownCase{"disabled", std::make_exception_ptr(QuarnError::shareLinksDisabled()),
                   ShareLinkError::disabled(Op::create), false},
        ThrownCase{"invalidAnswer", std::make_exception_ptr(QuarnError::invalidAnswer("odd")),
                   ShareLinkError::serverError(0), false},
        ThrownCase{"decoding", std::make_exception_ptr(common::ShareLinkDecodeError("bad")),
                   ShareLinkError::serverError(0), false},
        ThrownCase{"none", nullptr, ShareLinkError::serverError(0), false}),
    [](const auto& info) { return info.param.name; });

struct TextCase {
    ShareLinkError error;
    std::string title;
    std::string message;
    std::string button;
};

class ShareLinkTextTest : public ::testing::TestWithParam<TextCase> {
  protected:
    // The table is static, so translations set by another test would otherwise replace the English
    // defaults expected here.
    void SetUp() override { common::LocalizedText::setTranslations({}); }
};

TEST_P(ShareLinkTextTest, EnglishDefaultsWithAnEmptyTable) {
    EXPECT_EQ(GetParam().error.title(), GetParam().title);
    EXPECT_EQ(GetParam().error.message(), GetParam().message);
    EXPECT_EQ(GetParam().error.buttonTitle(), GetParam().button);
}

// The operation changes the title alone: create, update and remove read Create, Update and Delete
// over the same message. Server errors and timeouts offer Retry, and an existing link offers View
// Link.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareLinkTextTest,
    ::testing::Values(
        TextCase{ShareLinkError::disabled(Op::create), "Failed to Create Share Link",
                 "Console owner has disabled share links permission.", "OK"},
        TextCase{ShareLinkError::disabled(Op::update), "Failed to Update Share Link",
                 "Console owner has disabled share links permission.", "OK"},
        TextCase{ShareLinkError::disabled(Op::remove), "Failed to Delete Share Link",
                 "Console owner has disabled share links permission.", "OK"},
        TextCase{
            ShareLinkError::serverError(500), "System Error",
            "An unexpected server error occurred. Please try again later or contact support if the issue "
            "persists.",
            "Retry"},
        TextCase{ShareLinkError::fileNotFound(), "File Not Found",
                 "The file you are looking for may have been moved, deleted, or renamed.", "OK"},
        TextCase{ShareLinkError::alreadyExists(), "Share Link Already Exists",
                 "A shared link for this file has already been created.", "View Link"},
        TextCase{ShareLinkError::timeout(), "Connection Timed Out",
                 "The server took too long to respond. Please check your internet connection and try again.",
                 "Retry"}));

TEST(ShareLinkTextLookupTest, TextsAreLookedUpAnewAtEachRead) {
    // Made once and kept through the table changes below, so a text stored inside the error at
    // creation would show up as stale.
    const auto error = ShareLinkError::disabled(Op::update);
    EXPECT_EQ(error.title(), "Failed to Update Share Link");
    // The title takes two lookups: the pattern "%@ impossible" and the operation's name
    // "Modifier", which fills the placeholder to give "Modifier impossible".
    common::LocalizedText::setTranslations({{"sharelink.error.title.disabled", "%@ impossible"},
                                            {"sharelink.op.update", "Modifier"},
                                            {"sharelink.error.btn.ok", "D'accord"}});
    EXPECT_EQ(error.title(), "Modifier impossible");
    EXPECT_EQ(error.buttonTitle(), "D'accord");
    EXPECT_EQ(localizedName(Op::update), "Modifier");
    // Emptying the table brings the English name back and leaves no translations for the tests
    // that follow. The checks above are EXPECTs, so this line is reached even when one of them
    // fails.
    common::LocalizedText::setTranslations({});
    EXPECT_EQ(localizedName(Op::update), "Update");
}

}  // namespace
}  // namespace quarn

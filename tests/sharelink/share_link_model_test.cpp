/*
 * Drives ShareLinkModel through its feature check, load, refresh, create, update and delete
 * against a scripted service on virtual time. ShareLinkModelTest gives the service default
 * answers, builds the model and records its busy flag at each change; a test then scripts the
 * answers it varies, runs an operation to its end and compares the published state with the calls
 * made, the log, the pasteboard and the notices. The parameterised suites pair one service outcome
 * with the error, link and log line it must lead to. Scripted answers are used up in order ahead
 * of the default, so they must be queued after any helper that loads by itself.
 */
#include "sharelink/share_link_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_error.hpp"
#include "common/service/quarn_types.hpp"
#include "runtime/task.hpp"
#include "share_link_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::QuarnError;
using common::QuarnShareLink;
using common::SDKError;
using common::SDKErrorCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::jsonResponse;
using testing::Notice;
using testing::ScriptedOutcome;
using Op = ShareLinkOperation;

constexpr const char* kFileId = "file-0123456789ABCDEFGHIJ";  // 25 characters: lines show the first 20
// The default answer to the feature check, so that a test which says nothing about the feature
// gets past it.
constexpr const char* kEnabled = R"({"enabled": true})";

// The token is derived from the id, so id "link-1" gives "tok-link-1" and a test can predict the
// URL. The extra members go in right after the fileId value and must therefore bring their own
// leading comma, as in `, "accessLimit": 4`.
std::string linkJson(const std::string& id, const std::string& fileId, const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "shareType": "public", "token": "tok-)" + id + R"(", "fileId": ")" +
           fileId + "\"" + extra + "}";
}

// Wraps ready-made JSON objects in the answer's "shares" array without checking them, which lets a
// case pass a malformed link. No links gives {"shares": []}, an answer that decodes well but holds
// no link.
std::string listOf(const std::vector<std::string>& links) {
    std::string body = R"({"shares": [)";
    for (std::size_t i = 0; i < links.size(); ++i) {
        body += (i ? ", " : "") + links[i];
    }
    return body + "]}";
}

// An HTTP answer with any status, 403 or 500 included, reaches the model as a returned response.
// The failing outcomes below make the call throw instead, and the model has separate handling for
// the two.
ScriptedOutcome answer(int status, std::string body) {
    return ScriptedOutcome::answering(jsonResponse(status, std::move(body)));
}

// The transport error sits inside a QuarnError, as an exception pointer. The log lines expected
// for it end in "connection reset", the inner message, and the published error is serverError(0),
// as there is no HTTP status to report.
ScriptedOutcome wrappedTransportFailure() {
    return ScriptedOutcome::failing(
        QuarnError::wrapping(std::make_exception_ptr(SDKError(SDKErrorCode::transport, "connection reset"))));
}

// Differs from the transport failure only in the inner code and message. The model has to look
// inside the wrapper to publish timeout() here rather than serverError(0).
ScriptedOutcome wrappedTimeout() {
    return ScriptedOutcome::failing(
        QuarnError::wrapping(std::make_exception_ptr(SDKError(SDKErrorCode::timeout, "no answer in 30 s"))));
}

// Owns the model under test and the records its observer keeps. The service, bus, clock and log
// come from the base fixtures and are shared by any further model a test builds.
class ShareLinkModelTest : public testing::ShareLinkTest {
  protected:
    // The defaults describe an allowed feature, a file named report.pdf and no links. They are set
    // before the model exists, and nothing is loaded here, so a test that needs the item's name or
    // a link must load first.
    ShareLinkModelTest() {
        service_->setDefault("getShareLinkInfo", answer(200, kEnabled));
        service_->setDefault("getItemMetadata", answer(200, R"({"id": "x", "name": "report.pdf"})"));
        service_->setDefault("getFileShareLinks", answer(200, listOf({})));
        model_ = makeModel();
        changes_ = model_->observe([this] {
            // Once false this stays false, so a single change published off the main thread is
            // still visible when a test checks the flag at its end.
            onMainThread_ = onMainThread_ && clock_.loop().isMainThread();
            // Records the state after a change of any kind, not just of the busy flag, so equal
            // values may follow one another. The null check covers a change that arrives while the
            // fixture holds no model.
            loadingHistory_.push_back(model_ ? model_->isLoading() : false);
        });
    }

    std::shared_ptr<ShareLinkModel> makeModel(std::string baseUrl = kBaseUrl) {
        return std::make_shared<ShareLinkModel>(kFileId, service_, "console-1", bus_,
                                                shareLinkEnvironment(std::move(baseUrl)));
    }

    // Runs an operation to its end from synchronous test code: it is spawned on the main executor
    // and the clock's loop is turned until the task finishes. Virtual time is not advanced here,
    // so an answer delayed with after() needs a test that spawns the task itself and advances the
    // clock. The check is an EXPECT because an ASSERT cannot return from a function with a result.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto task = runtime::spawn(clock_.mainExecutor(), std::move(operation));
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        if constexpr (!std::is_void_v<T>) {
            return task.takeValue();
        }
    }

    // Loads a link of this file so that update and delete have one.
    void holdLink(const std::string& id = "link-1") {
        // Queued for the load on the next line, which uses it up. A later load falls back to the
        // default empty list unless the test scripts another answer.
        service_->script("getFileShareLinks", answer(200, listOf({linkJson(id, kFileId)})));
        run(model_->load());
        ASSERT_TRUE(model_->shareLink());
        // Forgetting the calls and busy states of this load lets a test assert exact sequences for
        // what follows. The log is not cleared, so the "loaded link=" line of this load still
        // counts in logCount.
        service_->clearCalls();
        loadingHistory_.clear();
    }

    // The operations called, in order; the two reads of a load run together, so they are listed item first
    // whichever reached the client first.
    std::vector<std::string> operations() {
        std::vector<std::string> names;
        for (const auto& call : service_->calls()) {
            names.push_back(call.operation);
        }
        // Only a links read directly followed by an item read is swapped, so other misorderings
        // still show. For example, check, links, item becomes check, item, links, while an item
        // read that comes before the check is left where it is.
        for (std::size_t i = 1; i < names.size(); ++i) {
            if (names[i - 1] == "getFileShareLinks" && names[i] == "getItemMetadata") {
                std::swap(names[i - 1], names[i]);
            }
        }
        return names;
    }

    std::shared_ptr<ShareLinkModel> model_;
    // Keeps the observer registered. The callback refers to the fixture, so a test that gives up
    // the model early drops this first.
    platform::ui::Subscription changes_;
    bool onMainThread_ = true;
    std::vector<bool> loadingHistory_;
};

// The feature check.

struct FeatureCase {
    std::string name;
    ScriptedOutcome outcome;
    // The operation the check is made for. It matters only where the feature is refused, as
    // disabled() carries it into the published error.
    Op operation;
    std::optional<ShareLinkError> error;  // none: allowed
};

class FeatureCheckTest : public ShareLinkModelTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureCheckTest, AnswersAndPublishesTheError) {
    const auto& param = GetParam();
    service_->script("getShareLinkInfo", param.outcome);
    // An earlier error with a code that no case below produces, so that an untouched error can be
    // told from a newly published one. When the check allows the operation, 7 must still be there;
    // otherwise the case's own error must have replaced it.
    model_->setLinkError(ShareLinkError::serverError(7));
    const bool allowed = run(model_->checkShareLinkFeature(param.operation));
    EXPECT_EQ(allowed, !param.error.has_value());
    EXPECT_EQ(model_->linkError(), param.error ? param.error : ShareLinkError::serverError(7))
        << "an allowed check leaves an earlier error";
    EXPECT_FALSE(model_->isLoading());
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo"));
    // Only a thrown failure writes this line; an HTTP error or an unusable body must not.
    EXPECT_EQ(logCount("ShareLinkModel: getShareLinkInfo failed: connection reset"),
              param.name == "thrown" ? 1 : 0);
}

// Statuses 403, 404, 408 and 409 have errors of their own, and other failing ones keep their
// number: 405 gives serverError(405). A 200 whose body is empty, not JSON or has a non-boolean
// "enabled" gives serverError(0), so the feature counts as allowed only on an explicit true.
// Unknown members are ignored.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FeatureCheckTest,
    ::testing::Values(
        FeatureCase{"thrown", wrappedTransportFailure(), Op::create, ShareLinkError::serverError(0)},
        FeatureCase{"forbidden", answer(403, "{}"), Op::update, ShareLinkError::disabled(Op::update)},
        FeatureCase{"notFound", answer(404, "{}"), Op::create, ShareLinkError::fileNotFound()},
        FeatureCase{"timedOut", answer(408, ""), Op::create, ShareLinkError::timeout()},
        FeatureCase{"conflict", answer(409, ""), Op::create, ShareLinkError::alreadyExists()},
        FeatureCase{"notAllowed", answer(405, ""), Op::create, ShareLinkError::serverError(405)},
        FeatureCase{"serverFault", answer(500, ""), Op::remove, ShareLinkError::serverError(500)},
        FeatureCase{"empty", answer(200, ""), Op::create, ShareLinkError::serverError(0)},
        FeatureCase{"notJson", answer(200, "<html>"), Op::create, ShareLinkError::serverError(0)},
        FeatureCase{"wrongType", answer(200, R"({"enabled": "yes"})"), Op::create,
                    ShareLinkError::serverError(0)},
        FeatureCase{"refused", answer(200, R"({"enabled": false, "other": 1})"), Op::remove,
                    ShareLinkError::disabled(Op::remove)},
        FeatureCase{"allowed", answer(200, R"({"enabled": true, "other": 1})"), Op::create, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// load().

struct LoadCase {
    std::string name;
    ScriptedOutcome links;
    bool linkHeld;
    // Text that must occur exactly once in the log. A trailing newline pins the end of the line;
    // without it only the beginning is compared.
    std::string line;
};

class LoadLinkReadTest : public ShareLinkModelTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadLinkReadTest, SetsOrClearsTheLinkWithoutAnError) {
    // Starting from a held link gives the cases that expect none something to clear. Its own log
    // line names old-link, so it does not add to the count of the line a case expects.
    holdLink("old-link");
    service_->script("getFileShareLinks", GetParam().links);
    run(model_->load());
    EXPECT_EQ(model_->shareLink().has_value(), GetParam().linkHeld);
    EXPECT_EQ(model_->linkError(), std::nullopt);
    EXPECT_EQ(model_->itemName(), "report.pdf");
    EXPECT_FALSE(model_->isLoading());
    EXPECT_THAT(loadingHistory_, ::testing::Contains(true));
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "getItemMetadata", "getFileShareLinks"));
    EXPECT_EQ(logCount(GetParam().line), 1) << logText();
    EXPECT_THAT(notices(), IsEmpty());
}

// With several links the first is taken, which the log line proves by naming it, cut to 20
// characters. A 404 and an empty body mean "no link" and are logged as a normal load. An
// undecodable or thrown answer logs a failure instead, yet still clears the link and publishes no
// error.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoadLinkReadTest,
    ::testing::Values(
        LoadCase{"decoded",
                 answer(200, listOf({linkJson("link-0123456789ABCDEFGHIJ", kFileId),
                                     linkJson("link-2", kFileId)})),
                 true, "ShareLinkModel: loaded link=link-0123456789ABCDE for file=file-0123456789ABCDE\n"},
        LoadCase{"emptyList", answer(200, listOf({})), false,
                 "ShareLinkModel: loaded link=none for file=file-0123456789ABCDE\n"},
        LoadCase{"notFound", answer(404, R"({"error": "no_such_item"})"), false,
                 "ShareLinkModel: loaded link=none for file=file-0123456789ABCDE\n"},
        LoadCase{"emptyBody", answer(200, ""), false, "ShareLinkModel: loaded link=none for file="},
        LoadCase{"undecodable", answer(200, listOf({R"({"id": "l", "accessLimit": 1.5})"})), false,
                 "ShareLinkModel: getFileShareLinks failed: member \"shareType\""},
        LoadCase{"thrown", wrappedTransportFailure(), false,
                 "ShareLinkModel: getFileShareLinks failed: connection reset\n"}),
    [](const auto& info) { return info.param.name; });

// The name from the first load must survive four kinds of bad item answer: thrown, 404, empty and
// a name that is a number. Only the thrown one logs "connection reset", hence a count of one after
// all four passes.
TEST_F(ShareLinkModelTest, AnItemReadThatFailsLeavesTheNameAndTheLinkStillLoads) {
    run(model_->load());
    ASSERT_EQ(model_->itemName(), "report.pdf");
    for (auto outcome : {wrappedTransportFailure(), answer(404, "{}"), answer(200, ""),
                         answer(200, R"({"id": "x", "name": 5})")}) {
        service_->script("getItemMetadata", outcome);
        service_->script("getFileShareLinks", answer(200, listOf({linkJson("link-1", kFileId)})));
        run(model_->load());
        EXPECT_EQ(model_->itemName(), "report.pdf");
        EXPECT_TRUE(model_->shareLink());
        EXPECT_EQ(model_->linkError(), std::nullopt);
    }
    EXPECT_EQ(logCount("ShareLinkModel: getItemMetadata failed: connection reset\n"), 1);
}

TEST_F(ShareLinkModelTest, LoadStartsBothReadsTogetherAfterTheFeatureCheck) {
    // The item answers after the links: both were asked before either answered.
    service_->script("getItemMetadata", answer(200, R"({"id": "x", "name": "late.pdf"})").after(2s));
    service_->script("getFileShareLinks", answer(200, listOf({linkJson("link-1", kFileId)})).after(1s));
    // Counted before the start, so that timers already pending do not pass for the two delayed
    // answers.
    const auto timersBefore = clock_.timers().pendingCount();
    auto task = runtime::spawn(clock_.mainExecutor(), model_->load());
    // Both answers wait on the clock once both calls were made.
    ASSERT_TRUE(clock_.runUntil([&] { return clock_.timers().pendingCount() == timersBefore + 2; }));
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "getItemMetadata", "getFileShareLinks"));
    clock_.advance(1s);
    // The condition is never true, so this just turns the loop for a while and its result is not
    // checked. The links answer, due at 1 s, gets its chance to arrive, which gives the next check
    // meaning: the link stays unpublished because the item, due at 2 s, is awaited first.
    clock_.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(model_->shareLink()) << "the item's answer is taken first";
    EXPECT_TRUE(model_->isLoading());
    clock_.advance(1s);
    ASSERT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(model_->itemName(), "late.pdf");
    EXPECT_TRUE(model_->shareLink());
    EXPECT_TRUE(onMainThread_) << "every change was made on the main thread";
}

TEST_F(ShareLinkModelTest, ARefusedFeatureStopsTheLoadWithTheCreateCard) {
    model_->setLinkError(ShareLinkError::timeout());
    std::vector<std::pair<bool, std::optional<ShareLinkError>>> states;
    // Registered after the timeout error is set, so that change is not among the recorded states.
    // The subscription is kept in a variable to stay active during the load.
    const auto watch =
        model_->observe([&] { states.emplace_back(model_->isLoading(), model_->linkError()); });
    service_->script("getShareLinkInfo", answer(200, R"({"enabled": false})"));
    run(model_->load());
    EXPECT_EQ(model_->linkError(), ShareLinkError::disabled(Op::create));
    EXPECT_FALSE(model_->shareLink());
    EXPECT_FALSE(model_->isLoading());
    using State = std::pair<bool, std::optional<ShareLinkError>>;
    // One entry per published change: busy goes on with the old error still there, the error is
    // cleared, the refusal is published, and busy goes off last. A view therefore never sees an
    // idle model without the error.
    EXPECT_THAT(states, ElementsAre(State{true, ShareLinkError::timeout()}, State{true, std::nullopt},
                                    State{true, ShareLinkError::disabled(Op::create)},
                                    State{false, ShareLinkError::disabled(Op::create)}))
        << "busy before the earlier error is cleared";
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo"));
}

// refreshLinkForEditing().

struct RefreshCase {
    std::string name;
    ScriptedOutcome links;
    // What refreshLinkForEditing() returns: true only when a link was read and decoded.
    bool answer;
    std::optional<ShareLinkError> error;
    bool linkAfter;
    std::string line;  // empty: none expected
};

class RefreshTest : public ShareLinkModelTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, ReReadsTheLink) {
    const auto& param = GetParam();
    holdLink();
    // An old error, to show that a refresh which finds a link, or finds there is none, clears it,
    // while a failed refresh replaces it with its own.
    model_->setLinkError(ShareLinkError::timeout());
    service_->script("getFileShareLinks", param.links);
    EXPECT_EQ(run(model_->refreshLinkForEditing()), param.answer);
    EXPECT_EQ(model_->linkError(), param.error);
    EXPECT_EQ(model_->shareLink().has_value(), param.linkAfter);
    EXPECT_THAT(loadingHistory_, ::testing::Not(::testing::Contains(true))) << "never busy";
    EXPECT_THAT(operations(), ElementsAre("getFileShareLinks"));
    if (!param.line.empty()) {
        EXPECT_EQ(logCount(param.line), 1) << logText();
    }
}

// A failed or undecodable read keeps the held link and publishes an error; an empty body or list
// drops the link without one. The logged keys are sorted and include unknown ones such as "zeta".
// A missing expiry is logged as nil and a JSON null as null. The escaped case has a quote and a
// newline in the value, which are escaped again so that the entry stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RefreshTest,
    ::testing::Values(
        RefreshCase{"thrown", wrappedTransportFailure(), false, ShareLinkError::serverError(0), true,
                    "ShareLinkModel: refreshLinkForEditing failed: connection reset\n"},
        RefreshCase{"timedOut", wrappedTimeout(), false, ShareLinkError::timeout(), true,
                    "ShareLinkModel: refreshLinkForEditing failed: no answer in 30 s\n"},
        RefreshCase{"forbidden", answer(403, "{}"), false, ShareLinkError::disabled(Op::update), true, ""},
        RefreshCase{"empty", answer(200, ""), false, std::nullopt, false, ""},
        RefreshCase{"undecodable", answer(200, R"({"shares": {}})"), false, ShareLinkError::serverError(0),
                    true, "ShareLinkModel: refreshLinkForEditing failed: member \"shares\""},
        RefreshCase{"noLink", answer(200, listOf({})), false, std::nullopt, false, ""},
        RefreshCase{
            "decoded",
            answer(200, listOf({linkJson(
                            "link-1", kFileId,
                            R"(, "expiresAt": "2026-03-01T10:00:00Z", "zeta": 1, "accessLimit": 3)")})),
            true, std::nullopt, true,
            "ShareLinkModel: refresh keys=[\"accessLimit\", \"expiresAt\", \"fileId\", \"id\", "
            "\"shareType\", "
            "\"token\", \"zeta\"] expiresAt(raw)=\"2026-03-01T10:00:00Z\" decoded=2026-03-01T10:00:00Z\n"},
        RefreshCase{"decodedWithoutExpiry", answer(200, listOf({linkJson("link-1", kFileId)})), true,
                    std::nullopt, true,
                    "ShareLinkModel: refresh keys=[\"fileId\", \"id\", \"shareType\", \"token\"] "
                    "expiresAt(raw)=nil decoded=nil\n"},
        RefreshCase{"nullExpiry",
                    answer(200, listOf({linkJson("link-1", kFileId, R"(, "expiresAt": null)")})), true,
                    std::nullopt, true, "expiresAt(raw)=null decoded=nil\n"},
        RefreshCase{"escapedExpiry",
                    answer(200, listOf({linkJson("link-1", kFileId, R"(, "expiresAt": "a\"\nb")")})), true,
                    std::nullopt, true, "expiresAt(raw)=\"a\\\"\\nb\" decoded="}),
    [](const auto& info) { return info.param.name; });

// createShareLink().

struct CreateCase {
    std::string name;
    ScriptedOutcome create;
    std::optional<ShareLinkError> error;
    std::string line;
};

class CreateTest : public ShareLinkModelTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateTest, CreatesOrPublishesWhyNot) {
    const auto& param = GetParam();
    // This load supplies the name report.pdf for the notice and leaves no link held, so any link
    // seen afterwards comes from the create.
    run(model_->load());
    service_->clearCalls();
    copyEarlierContents();
    service_->script("createShareLink", param.create);
    common::QuarnShareLinkParams params;
    params.password = "s3cret-pass";
    run(model_->createShareLink(params));

    EXPECT_EQ(model_->linkError(), param.error);
    EXPECT_FALSE(model_->isLoading());
    // The order is part of the contract: the feature check, then a look for an existing link, then
    // the create itself. Busy must be off again whichever way it ends.
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "getFileShareLinks", "createShareLink"));
    EXPECT_EQ(service_->calls("createShareLink").front().arguments.find("shareKind=0") != std::string::npos,
              true);
    EXPECT_EQ(logCount(param.line), 1) << logText();
    // The password goes into the request, but must not appear in the log on success or on failure.
    EXPECT_EQ(logCount("s3cret-pass"), 0);
    // After a failure nothing the user can notice outside the window may change: both earlier
    // pasteboard items remain and no notice is sent. The early return keeps the success checks
    // below from reading a link that is not there.
    if (param.error) {
        EXPECT_FALSE(model_->shareLink());
        EXPECT_EQ(pasteboard_.stringForType(), "earlier");
        EXPECT_EQ(pasteboard_.items().size(), 2u) << "the earlier contents are kept";
        EXPECT_THAT(notices(), IsEmpty());
        return;
    }
    ASSERT_TRUE(model_->shareLink());
    // The answer has no expiry, limit or final flag, so those fields take the values nullopt, 0
    // and false. The unknown member "x" in the answer is ignored.
    const QuarnShareLink expected{
        "link-0123456789ABCDEFGHIJ", "public", "tok-new", kFileId, std::nullopt, 0, false};
    EXPECT_EQ(*model_->shareLink(), expected);
    EXPECT_EQ(model_->shareURL(), "https://share.example.test/s/tok-new");
    EXPECT_EQ(pasteboard_.stringForType(), "https://share.example.test/s/tok-new");
    EXPECT_EQ(pasteboard_.items().size(), 1u) << "the earlier text and image are cleared";
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Link Created and Copied."}));
}

// An HTTP refusal is logged by its code, a thrown or undecodable answer by its message. A 201
// without a usable body is a failure, since there is no link to copy. A timeout is recognised both
// wrapped in a QuarnError and bare. The disabled case compares only the start of its line.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CreateTest,
    ::testing::Values(
        CreateCase{
            "created",
            answer(
                201,
                R"({"shareType": "public", "id": "link-0123456789ABCDEFGHIJ", "fileId": "file-0123456789ABCDEFGHIJ", "token": "tok-new", "x": 1})"),
            std::nullopt, "ShareLinkModel: created link=link-0123456789ABCDE\n"},
        CreateCase{"conflict", answer(409, R"({"error": "exists"})"), ShareLinkError::alreadyExists(),
                   "ShareLinkModel: createShareLink errorCode=409\n"},
        CreateCase{"forbidden", answer(403, "{}"), ShareLinkError::disabled(Op::create),
                   "ShareLinkModel: createShareLink errorCode=403\n"},
        CreateCase{
            "emptyBody", answer(201, ""), ShareLinkError::serverError(0),
            "ShareLinkModel: createShareLink failed: the share-link creation answer is not a JSON object\n"},
        CreateCase{"undecodable", answer(201, R"({"shareType": "public", "id": 5})"),
                   ShareLinkError::serverError(0), "ShareLinkModel: createShareLink failed: member \"id\""},
        CreateCase{"notFound", ScriptedOutcome::failing(QuarnError::notFound("no such item")),
                   ShareLinkError::fileNotFound(), "ShareLinkModel: createShareLink failed: no such item\n"},
        CreateCase{"disabled", ScriptedOutcome::failing(QuarnError::shareLinksDisabled()),
                   ShareLinkError::disabled(Op::create), "ShareLinkModel: createShareLink failed: "},
        CreateCase{"wrappedTimeout", wrappedTimeout(), ShareLinkError::timeout(),
                   "ShareLinkModel: createShareLink failed: no answer in 30 s\n"},
        CreateCase{"wrappedOther", wrappedTransportFailure(), ShareLinkError::serverError(0),
                   "ShareLinkModel: createShareLink failed: connection reset\n"},
        CreateCase{"bareTimeout", ScriptedOutcome::failing(SDKError(SDKErrorCode::timeout, "late")),
                   ShareLinkError::timeout(), "ShareLinkModel: createShareLink failed: late\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ShareLinkModelTest, ThePreCheckStopsOnlyOnALinkOfTheSameFile) {
    // Links of other files, and answers the pre-check cannot use, do not stop the create.
    const std::string created =
        R"({"shareType": "public", "id": "link-9", "fileId": "file-0123456789ABCDEFGHIJ", "token": "t9"})";
    // The five answers are a link of another file, a server error, an empty body, JSON that is not
    // an object, and a thrown failure. From the second pass on the model already holds link-9, so
    // this also shows that a held link does not stop a create; only the fresh read does.
    for (auto precheck : {answer(200, listOf({linkJson("link-8", "another-file")})), answer(500, ""),
                          answer(200, ""), answer(200, "[1]"), wrappedTransportFailure()}) {
        service_->script("getFileShareLinks", precheck);
        service_->script("createShareLink", answer(201, created));
        run(model_->createShareLink({}));
        EXPECT_EQ(model_->linkError(), std::nullopt);
    }
    EXPECT_EQ(service_->callCount("createShareLink"), 5u);

    service_->clearCalls();
    // The matching link comes second, so taking the first of the list would pick link-8 and fail.
    // The model adopts link-7 along with the error, and no create call goes out.
    service_->script("getFileShareLinks",
                     answer(200, listOf({linkJson("link-8", "another-file"), linkJson("link-7", kFileId)})));
    run(model_->createShareLink({}));
    EXPECT_EQ(model_->linkError(), ShareLinkError::alreadyExists());
    EXPECT_EQ(model_->shareLink()->id, "link-7");
    EXPECT_FALSE(model_->isLoading());
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "getFileShareLinks"));
}

TEST_F(ShareLinkModelTest, TwoCreatesBeforeTheFirstEndsMakeTwoCallsAndTheSecondEndsOnTheExistingCard) {
    run(model_->load());
    service_->clearCalls();
    // The success is due at 1 s and the conflict at 2 s, so the conflict ends last and its error
    // is the one left standing.
    service_->script(
        "createShareLink",
        answer(
            201,
            R"({"shareType": "public", "id": "link-1", "fileId": "file-0123456789ABCDEFGHIJ", "token": "t1"})")
            .after(1s));
    service_->script("createShareLink", answer(409, R"({"error": "exists"})").after(2s));
    auto first = runtime::spawn(clock_.mainExecutor(), model_->createShareLink({}));
    auto second = runtime::spawn(clock_.mainExecutor(), model_->createShareLink({}));
    // Virtual time stands still here, so neither answer can arrive before both creates have passed
    // their pre-checks. This is what makes the overlap certain rather than a matter of luck.
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("createShareLink") == 2; }));
    EXPECT_EQ(service_->callCount("getFileShareLinks"), 2u) << "both pre-checks found nothing";
    // The answers come on the pool; whichever create got which, both end.
    const auto bothEnded = [&] { return first.isFinished() && second.isFinished(); };
    // Two steps cover the delays of 1 s and 2 s. The bound of four ends the test with a failure
    // instead of a hang should a create never finish.
    for (int step = 0; step < 4 && !bothEnded(); ++step) {
        clock_.advance(1s);
        clock_.runUntil(bothEnded, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(bothEnded());
    EXPECT_EQ(model_->linkError(), ShareLinkError::alreadyExists());
    EXPECT_EQ(model_->shareLink()->id, "link-1") << "the refused create keeps the held link";
    EXPECT_FALSE(model_->isLoading());
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Link Created and Copied."}));
    EXPECT_TRUE(onMainThread_);
}

TEST_F(ShareLinkModelTest, AWindowClosedMidCreateStillCreatesCopiesAndNotifies) {
    service_->script(
        "createShareLink",
        answer(
            201,
            R"({"shareType": "public", "id": "link-1", "fileId": "file-0123456789ABCDEFGHIJ", "token": "t1"})")
            .after(1s));
    std::weak_ptr<ShareLinkModel> weak = model_;
    auto task = runtime::spawn(clock_.mainExecutor(), model_->createShareLink({}));
    // The observer goes before the model, as it would with a closed window. From here on only the
    // running operation can keep the model alive.
    changes_ = {};
    model_.reset();
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("createShareLink") == 1; }));
    EXPECT_FALSE(weak.expired()) << "the operation holds the model";
    for (int step = 0; step < 3 && !task.isFinished(); ++step) {
        clock_.advance(1s);
        clock_.runUntil([&] { return task.isFinished(); }, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(pasteboard_.stringForType(), "https://share.example.test/s/t1");
    // The message begins with a space because no load ran: the item name in front of it is still
    // empty.
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", " Link Created and Copied."}));
    EXPECT_TRUE(weak.expired()) << "and lets it go once done";
}

// updateShareLink() and deleteShareLink().

TEST_F(ShareLinkModelTest, UpdateAndDeleteWithoutALinkChangeNothing) {
    model_->setLinkError(ShareLinkError::timeout());
    // Setting the error above already reached the observer, so its entry is removed to let the
    // check below prove that the two calls publish no change.
    loadingHistory_.clear();
    run(model_->updateShareLink({}));
    run(model_->deleteShareLink());
    EXPECT_THAT(service_->calls(), IsEmpty());
    EXPECT_THAT(loadingHistory_, IsEmpty());
    EXPECT_EQ(model_->linkError(), ShareLinkError::timeout());
    EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(ShareLinkModelTest, ASuccessfulUpdateLoadsAgainBusyThroughout) {
    holdLink("link-0123456789ABCDEFGHIJ");
    // Scripted only after holdLink(), whose own load must not take it. This is the answer for the
    // reload that follows the update, and its limit of 4 shows that the model took the re-read
    // link.
    service_->script(
        "getFileShareLinks",
        answer(200, listOf({linkJson("link-0123456789ABCDEFGHIJ", kFileId, R"(, "accessLimit": 4)")})));
    common::QuarnShareLinkParams params;
    params.accessLimit = 4;
    run(model_->updateShareLink(params));
    // The second getShareLinkInfo belongs to the reload, which is a full load() with a feature
    // check of its own.
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "updateShareLink", "getShareLinkInfo",
                                          "getItemMetadata", "getFileShareLinks"));
    // A position of 0 means the arguments begin with the whole id. The shortening to 20 characters
    // applies to log lines only.
    EXPECT_EQ(service_->calls("updateShareLink").front().arguments.find("linkId=link-0123456789ABCDEFGHIJ"),
              0u);
    EXPECT_EQ(model_->shareLink()->accessLimit, 4);
    EXPECT_EQ(logCount("ShareLinkModel: updated link=link-0123456789ABCDE\n"), 1);
    ASSERT_FALSE(loadingHistory_.empty());
    EXPECT_FALSE(loadingHistory_.back());
    // If the reload switched busy off and on again by itself, or the update did so before
    // reloading, there would be a second false in the history.
    EXPECT_EQ(std::count(loadingHistory_.begin(), loadingHistory_.end(), false), 1)
        << "false only at the end";
    EXPECT_THAT(notices(), IsEmpty());
}

struct FailedChangeCase {
    std::string name;
    ScriptedOutcome outcome;
    // Two expected errors, as a refusal names its operation: 403 gives disabled(Op::update) for
    // the update and disabled(Op::remove) for the delete.
    ShareLinkError updateError;
    ShareLinkError deleteError;
    std::string updateLine;  // empty: no line
    std::string deleteLine;
};

class FailedChangeTest : public ShareLinkModelTest, public ::testing::WithParamInterface<FailedChangeCase> {};

TEST_P(FailedChangeTest, KeepsTheLinkAndPublishesTheError) {
    const auto& param = GetParam();
    holdLink();
    service_->script("updateShareLink", param.outcome);
    run(model_->updateShareLink({}));
    EXPECT_EQ(model_->linkError(), param.updateError);
    EXPECT_EQ(model_->shareLink()->id, "link-1");
    EXPECT_FALSE(model_->isLoading());
    // Checked before the delete adds its own calls. The absence of item and link reads shows that
    // a failed update does not reload.
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "updateShareLink"));

    // The same outcome is used again for the delete, which is possible because the failed update
    // left link-1 in place.
    service_->script("deleteShareLink", param.outcome);
    run(model_->deleteShareLink());
    EXPECT_EQ(model_->linkError(), param.deleteError);
    EXPECT_EQ(model_->shareLink()->id, "link-1");
    EXPECT_FALSE(model_->isLoading());
    if (!param.updateLine.empty()) {
        EXPECT_EQ(logCount(param.updateLine), 1) << logText();
        EXPECT_EQ(logCount(param.deleteLine), 1) << logText();
    } else {
        // An HTTP refusal of an update or delete logs nothing under these names, unlike a create,
        // which logs its errorCode.
        EXPECT_EQ(logCount("ShareLinkModel: updateShareLink"), 0);
        EXPECT_EQ(logCount("ShareLinkModel: deleteShareLink"), 0);
    }
    // Both operations failed, yet there is a single notice: a failed delete is announced, while a
    // failed update shows only as the published error.
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "Failed to delete report.pdf Share Link."}));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedChangeTest,
    ::testing::Values(FailedChangeCase{"forbidden", answer(403, "{}"), ShareLinkError::disabled(Op::update),
                                       ShareLinkError::disabled(Op::remove), "", ""},
                      FailedChangeCase{"gone", answer(404, "{}"), ShareLinkError::fileNotFound(),
                                       ShareLinkError::fileNotFound(), "", ""},
                      FailedChangeCase{"thrown", wrappedTransportFailure(), ShareLinkError::serverError(0),
                                       ShareLinkError::serverError(0),
                                       "ShareLinkModel: updateShareLink failed: connection reset\n",
                                       "ShareLinkModel: deleteShareLink failed: connection reset\n"},
                      FailedChangeCase{"timedOut", wrappedTimeout(), ShareLinkError::timeout(),
                                       ShareLinkError::timeout(),
                                       "ShareLinkModel: updateShareLink failed: no answer in 30 s\n",
                                       "ShareLinkModel: deleteShareLink failed: no answer in 30 s\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ShareLinkModelTest, ASuccessfulDeleteClearsTheLinkAndNotifies) {
    holdLink("link-0123456789ABCDEFGHIJ");
    run(model_->deleteShareLink());
    EXPECT_FALSE(model_->shareLink());
    EXPECT_EQ(model_->linkError(), std::nullopt);
    EXPECT_FALSE(model_->isLoading());
    // The whole argument string is compared, so the delete passes the full id and nothing else.
    EXPECT_EQ(service_->calls("deleteShareLink").front().arguments, "linkId=link-0123456789ABCDEFGHIJ");
    EXPECT_EQ(logCount("ShareLinkModel: deleted link=link-0123456789ABCDE\n"), 1);
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Share Link Deleted."}));
}

TEST_F(ShareLinkModelTest, ARefusedFeatureStopsUpdateAndDeleteWithoutNotices) {
    holdLink();
    // A default rather than a scripted answer, because both operations make the check. It is set
    // after holdLink(), whose load would otherwise be refused and leave no link.
    service_->setDefault("getShareLinkInfo", answer(200, R"({"enabled": false})"));
    run(model_->updateShareLink({}));
    EXPECT_EQ(model_->linkError(), ShareLinkError::disabled(Op::update));
    run(model_->deleteShareLink());
    EXPECT_EQ(model_->linkError(), ShareLinkError::disabled(Op::remove));
    EXPECT_TRUE(model_->shareLink());
    EXPECT_THAT(operations(), ElementsAre("getShareLinkInfo", "getShareLinkInfo"));
    // A delete stopped by the feature check sends no failure notice, in contrast to one that the
    // service itself refused.
    EXPECT_THAT(notices(), IsEmpty());
}

// Computed values and settings.

TEST_F(ShareLinkModelTest, TheUrlJoinsTheBaseAndTheTokenAndTheExpiryIsShownAsADate) {
    // Without a link there is neither a URL nor an expiry text; a link without an expiry, below,
    // has a URL but still no text.
    EXPECT_EQ(model_->shareURL(), std::nullopt);
    EXPECT_EQ(model_->expiryDisplayText(), std::nullopt);
    holdLink();
    EXPECT_EQ(model_->shareURL(), "https://share.example.test/s/tok-link-1");
    EXPECT_EQ(model_->expiryDisplayText(), std::nullopt);
    service_->script(
        "getFileShareLinks",
        answer(200, listOf({linkJson("l", kFileId, R"(, "expiresAt": "2026-03-01T10:00:00Z")")})));
    run(model_->load());
    ::setenv("TZ", "UTC", 1);
    // The day comes first, so this is 1 March. The zone is fixed to UTC because the calendar day
    // depends on it: at UTC+14 the same moment, 10:00Z, already falls on 2 March.
    EXPECT_EQ(model_->expiryDisplayText(), "01/03/2026");
    ::unsetenv("TZ");
    service_->script("getFileShareLinks",
                     answer(200, listOf({linkJson("l", kFileId, R"(, "expiresAt": "2026-03-01")")})));
    run(model_->load());
    // A date without a time is shown as the service sent it, instead of being reformatted or
    // dropped.
    EXPECT_EQ(model_->expiryDisplayText(), "2026-03-01");
}

TEST_F(ShareLinkModelTest, AnUnusableBaseUrlSettingGivesTheDefaultAndOneWarning) {
    // The values break different parts of the rule, such as the scheme, the host, the trailing
    // slash or a user part before the host. The model keeps the default in such a case and remains
    // usable.
    for (const std::string unusable :
         {"http://share.example.test/s/", "https:///s/", "https://share.example.test/s",
          "share.example.test/s/", "https://user@share.example.test/s/", ""}) {
        EXPECT_EQ(makeModel(unusable)->shareLinkBaseURL(), kDefaultShareLinkBaseUrl) << unusable;
    }
    // Six models were built with unusable values, giving one warning each. The fixture's own model
    // has a usable base URL and adds none.
    EXPECT_EQ(
        logCount("the share-link base URL setting is not an https URL with a host and a trailing slash"), 6);
    EXPECT_EQ(makeModel("https://links.example.test/")->shareLinkBaseURL(), "https://links.example.test/");
    // Still six: the accepted setting is returned unchanged and adds no warning. The shorter text
    // also matches a warning with a different ending.
    EXPECT_EQ(logCount("the share-link base URL setting"), 6);
}

}  // namespace
}  // namespace quarn

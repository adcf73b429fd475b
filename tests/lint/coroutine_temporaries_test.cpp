/*
 * Tests the two co_await checks on small snippets, then runs them over the project's own folders.
 * The snippets fix what counts as a finding, including near misses such as subscripts, attributes
 * and init-statements. The last test makes the build's test run fail when a source file contains
 * one of the patterns. A change to the scanner therefore has to satisfy both the snippets and the
 * real tree.
 */
#include "lint/coroutine_temporaries.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quarn::lint {
namespace {

// One snippet with the captures expected from it, in the order they are found; an empty list means
// that nothing may be flagged. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> flaggedCaptures;

    // GoogleTest finds this through argument-dependent lookup when it prints a parameter; without
    // it a failure would show the raw bytes of the struct.
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class CoroutineTemporariesTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoroutineTemporariesTest, FlagsOwningCapturesOnlyInCoAwaitStatements) {
    const auto& c = GetParam();
    std::vector<std::string> captures;
    for (const auto& finding : findCapturingLambdasInCoAwait(c.source)) {
        captures.push_back(finding.capture);
    }
    EXPECT_EQ(captures, c.flaggedCaptures) << c.source;
}

// In innerStatementOfALambdaBody only `x` is expected: the statement of that co_await starts after
// the brace of the outer lambda, so `[state]` lies outside it. In
// lambdasMadeInsideAHarmlessLambdaBody the owning `h` sits in the body of a by-reference lambda,
// and that body is skipped.
INSTANTIATE_TEST_SUITE_P(
    Snippets, CoroutineTemporariesTest,
    ::testing::Values(
        Case{"copyCaptureInCoAwait",
             "auto v = co_await withContinuation<int>([state](Continuation<int> c) {});",
             {"state"}},
        Case{"initCaptureInCoAwait",
             "co_await run([s = std::move(state)] { s->go(); });",
             {"s = std::move(state)"}},
        Case{"copyDefaultInCoAwait", "co_await run([=] { go(); });", {"="}},
        Case{"referenceCapturesAreHarmless",
             "co_await run([&] { go(); }); co_await run([&a, this] { go(); });",
             {}},
        Case{"captureless",
             "co_await shielded([](Trace* t) -> asio::awaitable<void> { co_return; }(trace));",
             {}},
        Case{"namedLambdaIsFine",
             "auto start = [state](Continuation<int> c) {};\nco_await withContinuation<int>(start);",
             {}},
        Case{"lambdaInABlockBeforeTheStatement",
             "if (parent) { hook = parent->add([child] { child.cancel(); }); } co_await child.finished();",
             {}},
        Case{"noCoAwaitNoFinding", "spawn(main(), [state]() -> asio::awaitable<void> { co_return; }());", {}},
        Case{"innerStatementOfALambdaBody",
             "spawn(m, [state]() -> asio::awaitable<void> {\n  co_await go([x] { use(x); });\n}());",
             {"x"}},
        Case{"subscriptsAreNotLambdas", "co_await handlers[index](value); co_await table[key] ;", {}},
        Case{"attributesAreNotLambdas", "[[maybe_unused]] auto x = co_await go();", {}},
        Case{"commentsAndStringsAreIgnored",
             "// co_await run([state] {});\nauto s = \"co_await run([state] {})\"; co_await go();",
             {}},
        Case{"lambdasMadeInsideAHarmlessLambdaBody",
             "co_await asio::async_initiate<T, void()>([&](auto h) { post([h = std::move(h)] {}); }, token);",
             {}},
        Case{"keywordBeforeLambda", "co_return co_await make([state] { return 1; }());", {"state"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CoroutineTemporaries, FlagsCoAwaitInIfAndSwitchConditionsOnly) {
    struct ConditionCase {
        const char* source;
        std::vector<std::string> keywords;
    };
    // A `while` condition and a call argument are expected to pass, since only `if` and `switch`
    // are looked for. The last two cases have the co_await in the controlled statement, with and
    // without braces.
    const std::vector<ConditionCase> cases{
        {"if (co_await ready()) { go(); }", {"if"}},
        {"if (!co_await ready()) { go(); }", {"if"}},
        {"if (check(co_await ready(), 1)) {}", {"if"}},
        {"switch (co_await kind()) { case 1: break; }", {"switch"}},
        {"if (const bool ok = co_await ready(); ok) {}", {}},
        {"const bool ok = co_await ready();\nif (ok) {}", {}},
        {"while (co_await more()) {}", {}},
        {"trace(co_await ready() ? 1 : 2);", {}},
        {"if (x) { co_await go(); }", {}},
        {"if (x)\n    co_await go();", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keywords;
        for (const auto& finding : findCoAwaitInConditions(c.source)) {
            keywords.push_back(finding.keyword);
        }
        EXPECT_EQ(keywords, c.keywords) << c.source;
    }
}

TEST(CoroutineTemporaries, SourceTreeHasNoCoAwaitStatementThatTheCompilerGetsWrong) {
    // The paths are joined as adjacent string literals, so QUARN_SOURCE_DIR must be defined as a
    // quoted string. The snippets above contain the forbidden patterns, but they are string
    // literals and get blanked before the search, so they do not trip this test.
    const auto findings = checkTree({QUARN_SOURCE_DIR "/src", QUARN_SOURCE_DIR "/tests",
                                     QUARN_SOURCE_DIR "/tools", QUARN_SOURCE_DIR "/bench"});
    std::string report;
    for (const auto& line : findings) {
        report += line + "\n";
    }
    EXPECT_TRUE(findings.empty())
        << "Rewrite these co_await statements (coroutine_temporaries.hpp says which g++ 12 faults they "
           "would hit and how):\n"
        << report;
}

}  // namespace
}  // namespace quarn::lint

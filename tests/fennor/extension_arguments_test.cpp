/*
 * Checks how the extension program's command line is parsed: options accepted in either order, and
 * a table of refused command lines, each with a fragment of the message it must give. Both tests
 * go through a helper that supplies the program name, so a case lists only what follows it.
 */
#include "fennor/extension_arguments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::fennor {
namespace {

ExtensionArguments parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "orvex-quarn-provider");
    return ExtensionArguments::parse(static_cast<int>(arguments.size()), arguments.data());
}

TEST(ExtensionArgumentsTest, ReadsTheDomainAndTheLifelineInAnyOrder) {
    const auto both = parse({"--lifeline-fd", "3", "--domain", "quarn_c_1"});
    EXPECT_EQ(both.domainId, "quarn_c_1");
    EXPECT_EQ(both.lifelineFd, 3);

    // A space and a slash in the domain id come back unchanged, and a lifeline that was not given
    // is an empty optional.
    const auto domainOnly = parse({"--domain", "a b/c"});
    EXPECT_EQ(domainOnly.domainId, "a b/c");
    EXPECT_EQ(domainOnly.lifelineFd, std::nullopt);
}

TEST(ExtensionArgumentsTest, RefusesEveryOtherCommandLineNamingTheProblem) {
    struct Case {
        std::vector<const char*> arguments;
        std::string problem;
    };
    // An option at the end of the line and one followed by an empty string are separate cases with
    // separate messages.
    const std::vector<Case> cases{
        {{}, "--domain is missing"},
        {{"--domain"}, "--domain needs a value"},
        {{"--domain", ""}, "the domain id is empty"},
        {{"--domain", "a", "--domain", "b"}, "--domain is given twice"},
        {{"--domain", "a", "--lifeline-fd", "x3"}, "not a descriptor number"},
        {{"--domain", "a", "--lifeline-fd", "-1"}, "not a descriptor number"},
        {{"--domain", "a", "--lifeline-fd", "3", "--lifeline-fd", "4"}, "--lifeline-fd is given twice"},
        {{"--domain", "a", "--verbose"}, "unknown argument '--verbose'"},
    };
    for (const auto& [arguments, problem] : cases) {
        try {
            parse(arguments);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted a command line that should fail with: " << problem;
        } catch (const ExtensionArgumentsError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(problem));
        }
    }
}

}  // namespace
}  // namespace quarn::fennor

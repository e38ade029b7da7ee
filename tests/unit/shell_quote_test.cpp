#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include "test_support.h"

using testsupport::RunCapture;

// The shell must hand a quoted text to the program as one argument, unchanged.
TEST(ShellQuote, HostileTextsReachTheProgramUnchanged) {
    const std::string texts[] = {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "\"double\"",
        "$(touch /tmp/update-unit-pwned)",
        "`touch /tmp/update-unit-pwned`",
        "a; touch /tmp/update-unit-pwned",
        "a | cat /etc/passwd",
        "a && b || c",
        "line1\nline2",
        "*",
        "/etc/*",
        "?[a-z]{1,2}",
        "$HOME ${PATH}",
        "back\\slash",
        "tab\there",
        "-n",
        "> /tmp/update-unit-pwned",
    };
    for (const auto& t : texts) {
        auto r = RunCapture("printf '%s' " + ShellQuote(t));
        EXPECT_EQ(r.status, 0) << t;
        EXPECT_EQ(r.output, t);
    }
    EXPECT_FALSE(testsupport::Exists("/tmp/update-unit-pwned"));
}

TEST(ShellQuote, EmptyTextIsOneEmptyArgument) {
    auto r = RunCapture("set -- " + ShellQuote("") + "; echo $#");
    EXPECT_EQ(r.output, "1\n");
}

TEST(ShellQuote, WordsAreQuotedOneByOne) {
    std::string quoted = ShellQuoteWords("  -web  $(id)\t'x' ");
    auto r = RunCapture("for w in " + quoted + "; do printf '<%s>' \"$w\"; done");
    EXPECT_EQ(r.output, "<-web><$(id)><'x'>");
    EXPECT_EQ(ShellQuoteWords(" \t "), "");
}

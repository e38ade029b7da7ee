// The line forms of the version file and the first-line reader behind the
// board type and boot loader revision. The real /.version and /proc files
// are read on the test device.
#include "package/version_source.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

TEST(VersionSource, VersionFileLines) {
    const std::string longLine = std::string(130, 'x') + "PUB:R9999P99\n";
    struct Case {
        const char* name;
        std::string text;
        std::string pub;
        const char* inner;
        const char* date;
        const char* time;
    };
    const Case cases[] = {
        {"first word after the prefix", "PUB:V1 extra\nINN:IN-1\tmore\n", "V1", "IN-1", "D", "T"},
        {"no INN line keeps the caller's value", "PUB:V1\n", "V1", "prep", "D", "T"},
        {"last occurrence wins", "PUB:V1\nPUB:V2\nINN:A\nINN:B\n", "V2", "B", "D", "T"},
        {"build date and time", "BUILD:2024-01-15 10:20:30\n", "prep", "prep", "2024-01-15", "10:20:30"},
        {"long build words are cut", "BUILD:2024-01-15-extra 10:20:30.123\n", "prep", "prep", "2024-01-15",
         "10:20:30"},
        {"other lines ignored", "pub:V1\n PUB:V2\nXPUB:V3\nPUB:V4", "V4", "prep", "D", "T"},
        {"a prefix without a value keeps the caller's value", "PUB:\nINN: \nBUILD:2024-01-15\n", "prep", "prep",
         "2024-01-15", "T"},
        {"rest of an overlong line is no line", longLine + "INN:I\n", "prep", "I", "D", "T"},
        {"version cut to 127 characters", "PUB:" + std::string(126, 'v') + "\n", std::string(123, 'v'),
         "prep", "D", "T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char szPub[UPDATE_VERSION_LEN] = "prep";
        char szInner[UPDATE_VERSION_LEN] = "prep";
        char szDate[UPDATE_BUILD_DATE_LEN] = "D";
        char szTime[UPDATE_BUILD_TIME_LEN] = "T";
        std::string text = c.text;
        FILE* pFile = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(pFile, nullptr);
        UPDATE_ReadVersionLines(pFile, szPub, szInner, szDate, szTime);
        std::fclose(pFile);
        EXPECT_EQ(std::string(szPub), c.pub);
        EXPECT_STREQ(szInner, c.inner);
        EXPECT_STREQ(szDate, c.date);
        EXPECT_STREQ(szTime, c.time);
    }
}

TEST(VersionSource, FirstLineOfACommand) {
    struct Case {
        const char* cmd;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"printf 'ABC\\n'", 0, "ABC"},
        // Only a newline is dropped, never the last character of the name.
        {"printf 'ABC'", 0, "ABC"},
        {"printf '\\n'", 0, ""},
        {"printf 'first\\nsecond\\n'", 0, "first"},
        {"printf '%0300d\\n' 0", 0, std::string(127, '0')},
        {"true", -1, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        char szOut[UPDATE_VERSION_LEN];
        std::memset(szOut, 'q', sizeof(szOut));
        EXPECT_EQ(UPDATE_ReadCmdFirstLine(c.cmd, szOut), c.result);
        EXPECT_EQ(std::string(szOut), c.out);
    }
}

// The anti-rollback floor: the comparison, the floor file, and the check of
// a package's version text against it.
#include <sys/stat.h>

#include "package/version_floor.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testsupport;

TEST(VersionFloor, Comparison) {
    const struct {
        const char* pkg;
        const char* floor;
        UPDATE_FLOOR_RESULT_E want;
    } cases[] = {
        {"R0116P00", "R0116P00", UPDATE_FLOOR_OK},           // the floor itself
        {"R0116P02", "R0116P00", UPDATE_FLOOR_OK},
        {"R0117P00", "R0116P09", UPDATE_FLOOR_OK},
        {"R0116P00L01", "R0116P00", UPDATE_FLOOR_OK},
        {"R0116P01", "R0116P02", UPDATE_FLOOR_BELOW},
        {"R0115P99", "R0116P00", UPDATE_FLOOR_BELOW},
        {"R0116P00", "R0116P00L01", UPDATE_FLOOR_BELOW},
        {"B0116P00", "R0116P00", UPDATE_FLOOR_OK},           // B and R are one stage
        {"T0199P00", "R0116P00", UPDATE_FLOOR_BELOW},        // an earlier stage
        {"E0101P00", "R0116P00", UPDATE_FLOOR_OK},           // a later stage
        // A customer segment neither lifts a package over the floor nor
        // keeps it under: its type and value characters do not count.
        {"R0116P00C00102", "R0116P00", UPDATE_FLOOR_OK},
        {"R0115P00C00199", "R0116P00", UPDATE_FLOOR_BELOW},
        {"R0116P00", "R0116P00C00102", UPDATE_FLOOR_OK},
        {"R0216P00", "R0116P00", UPDATE_FLOOR_OTHER_LINE},
        // The gate's "ends in T" rule opens no door here.
        {"R0101P00T", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        {"R0101T", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        // The decoder reads these as customer segments ending in "T".
        {"R0116C00T", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        {"R0117P00C01T", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        {"R0116P00", "R0116C00T", UPDATE_FLOOR_BAD_FLOOR},
        {"X0199P00", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        {"", "R0116P00", UPDATE_FLOOR_BAD_VERSION},
        {"R0116P00", "", UPDATE_FLOOR_BAD_FLOOR},
        {"R0116P00", "Z0116", UPDATE_FLOOR_BAD_FLOOR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDATE_CompareFloor(c.pkg, c.floor), c.want) << c.pkg << " against " << c.floor;
    }
}

TEST(VersionFloor, FloorFile) {
    TempDir dir;
    const struct {
        const char* name;
        std::string text;  // "-": no file
        UPDATE_FLOOR_FILE_E want;
        const char* floor;
    } cases[] = {
        {"missing", "-", UPDATE_FLOOR_FILE_NONE, ""},
        {"one line", "R0116P00\n", UPDATE_FLOOR_FILE_READ, "R0116P00"},
        {"no newline", "R0116P00", UPDATE_FLOOR_FILE_READ, "R0116P00"},
        {"CRLF", "R0116P00\r\n", UPDATE_FLOOR_FILE_READ, "R0116P00"},
        {"empty", "", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"blank", " \n", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"two versions", "R0116P00\nR0117P00\n", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"two words", "R0116P00 x\n", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"not a version", "latest\n", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"a version ending in T", "R0116C00T\n", UPDATE_FLOOR_FILE_BROKEN, ""},
        {"NUL inside", std::string("R0116P00\0R", 10), UPDATE_FLOOR_FILE_BROKEN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.text != "-") WriteFile(path, c.text);
        std::string floor;
        UPDATE_FAULT_S stFault;
        EXPECT_EQ(UPDATE_ReadFloorFile(path.c_str(), &floor, &stFault), c.want) << stFault.Text();
        if (c.want == UPDATE_FLOOR_FILE_READ) {
            EXPECT_EQ(floor, c.floor);
        }
        if (c.want == UPDATE_FLOOR_FILE_BROKEN) {
            EXPECT_STRNE(stFault.Text(), "");
            EXPECT_EQ(stFault.lCode, UPDATE_FLOOR_REFUSED);
        } else {
            EXPECT_FALSE(stFault.bFailed());
        }
    }
    // Something else than a file under the name: a directory, a dangling link.
    std::filesystem::create_directory(dir / "a-directory");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    WriteFile(dir / "long", std::string(300, 'R'));
    for (const char* name : {"a-directory", "long"}) {
        std::string floor;
        UPDATE_FAULT_S stFault;
        EXPECT_EQ(UPDATE_ReadFloorFile((dir / name).c_str(), &floor, &stFault), UPDATE_FLOOR_FILE_BROKEN) << name;
    }
    std::string floor;
    UPDATE_FAULT_S stFault;
    // A link to nothing is no floor file: the image ships none there.
    EXPECT_EQ(UPDATE_ReadFloorFile((dir / "dangling").c_str(), &floor, &stFault), UPDATE_FLOOR_FILE_NONE);
}

TEST(VersionFloor, CheckOfAVersionText) {
    TempDir dir;
    const std::string file = dir / "minimum-version";
    WriteFile(file, "R0116P02\n");
    const struct {
        const char* version;
        int want;
        const char* log;
    } cases[] = {
        {"INNER$S$R0116P02$123", 0, "version floor: package version R0116P02, minimum version R0116P02\n"},
        {"INNER$S$R0117P00", 0, "minimum version R0116P02\n"},
        {"INNER$S$R0116P01$1", UPDATE_FLOOR_REFUSED,
         "version floor: package version R0116P01 is below the minimum version R0116P02, refused.\n"},
        {"INNER$S$R0216P01", UPDATE_FLOOR_REFUSED, "is of another line than the minimum version R0116P02, refused.\n"},
        {"INNER", UPDATE_FLOOR_REFUSED, "package version \"\" is no valid version (minimum version R0116P02)"},
        {"INNER$S$R0116C00T$7", UPDATE_FLOOR_REFUSED,
         "version floor: package version \"R0116C00T\" is no valid version (minimum version R0116P02), refused.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        char szVersion[PACK_VERSION_INFO_LEN] = {};
        std::memcpy(szVersion, c.version, std::strlen(c.version));
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_CheckVersionFloorAt(szVersion, file.c_str()), c.want);
        EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
    // No file: no floor, nothing logged; a broken one refuses every package.
    char szOld[PACK_VERSION_INFO_LEN] = "INNER$S$D0101P00";
    {
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_CheckVersionFloorAt(szOld, (dir / "none").c_str()), 0);
        EXPECT_EQ(log.Text(), "");
    }
    WriteFile(file, "garbage\n");
    char szNew[PACK_VERSION_INFO_LEN] = "INNER$S$R0199P00";
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_CheckVersionFloorAt(szNew, file.c_str()), UPDATE_FLOOR_REFUSED);
    EXPECT_NE(log.Text().find("version floor: " + file + " cannot be used: it does not hold one valid version"),
              std::string::npos)
        << log.Text();
    // The whole line: the file that was read, what is wrong with it, the verdict.
    const std::vector<std::string> lines = log.Messages();
    const std::string line = "version floor: " + file + " cannot be used: it does not hold one valid version, refused.";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << log.Text();
}

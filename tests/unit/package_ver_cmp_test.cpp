// Public version decoding and ordering.
#include "package/ver_cmp.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

TEST(VerCmp, ParseVersionDecodesSegments) {
    struct Case {
        const char* version;
        int valid;
        const char* type;
        const char* value;
        int c;
    };
    const Case cases[] = {
        {"B0102P03", 1, "01000", "402030000", 0},
        {"R0116P00C00102", 1, "01001", "416000002", 1},
        {"R0116C12345", 1, "01123", "416000045", 1},
        {"D0203", 1, "02000", "003000000", 0},
        {"A1122L07", 1, "11000", "122000700", 0},
        {"E0101P01L02", 1, "01000", "501010200", 0},
        {"R0116L05C00203", 1, "01002", "416000503", 0},     // C after L leaves C at 0
        {"R0116P01L02C00304", 1, "01003", "416010204", 0},  // likewise after P and L
        {"F0116P00C00102ZZ", 1, "01001", "516000002", 1},   // nothing after C is examined
        {"B01", 1, "01000", "4", 0},                        // a NUL copied in shortens Value
        {"X0116", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
        {"r0116", 0, nullptr, nullptr, 0},
        {"R0116Q00", 0, nullptr, nullptr, 0},
        {"R0116P00X", 0, nullptr, nullptr, 0},
        {"R0116P00L01X", 0, nullptr, nullptr, 0},
        {"R0116L01P02", 0, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        char szValue[VER_VALUE_LEN + 1];
        char szType[VER_TYPE_LEN + 1];
        int iC = 0;
        ASSERT_EQ(UPDATE_ParseVersion(c.version, szValue, szType, &iC), c.valid);
        if (!c.valid) continue;
        EXPECT_STREQ(szType, c.type);
        EXPECT_STREQ(szValue, c.value);
        EXPECT_EQ(iC, c.c);
    }
}

TEST(VerCmp, CompareVersionOrdersImageAgainstBoard) {
    struct Case {
        const char* image;
        const char* board;
        int result;
        const char* logged;  // a text the log must hold, or null
        bool decoded;        // whether the decoding line is logged
    };
    const Case cases[] = {
        {"B0102P03", "B0102P02", 1,
         "Image version B0102P03 (Type 01000, Value 402030000, C 0), Board version B0102P02 (Type 01000, Value "
         "402020000, C 0)\n",
         true},
        {"R0116P00C00102", "R0116P00C00101", 1,
         "(Type 01001, Value 416000002, C 1), Board version R0116P00C00101 (Type 01001, Value 416000001, C 1)", true},
        {"R0116P00", "R0116P00C00101", 0, nullptr, true},  // short widths: customer characters ignored
        {"R0116P00C00102", "R0116P00C00102", 0, nullptr, true},
        {"R0116P00C00102", "R0116P00", -1, nullptr, true},  // customised image, plain board: full widths
        {"B0102P02", "B0102P03", -1, nullptr, true},
        {"X0116", "R0116T", 1, nullptr, false},  // a board version ending in T takes anything
        {"R0116T", "R0116P00", 1, nullptr, false},
        {"X0116", "R0116P00", 0, "Invalid img version X0116\n", false},
        {"R0116P00", "R0116Q", 0, "Invalid board version R0116Q\n", false},
        {"R0116P00C00102", "R0216P00C00101", -1, nullptr, true},  // other Type
        {"R0116P00C00203", "R0116P00C00102", -1, nullptr, true},  // other customer
        {"R0116P01", "R0116P00C00101", 1, nullptr, true},
        {"B0115P99", "B0116P00", -1, nullptr, true},
        {"", "R0116P00", 0, "Invalid img version \n", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " over " + c.board);
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_CompareVersion(c.image, c.board), c.result);
        if (c.logged) {
            EXPECT_EQ(log.Count(c.logged), 1u) << log.Text();
        }
        EXPECT_EQ(log.Count("Image version "), c.decoded ? 1u : 0u);
        if (c.decoded) {
            EXPECT_EQ(log.Count("[ver_cmp "), 1u) << "log lines name the ver_cmp module";
        }
    }
}

TEST(VerCmp, MissingVersionIsOlder) {
    EXPECT_EQ(UPDATE_CompareVersion(nullptr, "R0116P00"), -1);
    EXPECT_EQ(UPDATE_CompareVersion("R0116P00", nullptr), -1);
}

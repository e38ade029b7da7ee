// Board compatibility and version gate.
#include "package/gate.h"
#include "foundation/run_context.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

std::string Names(unsigned count, const std::string& prefix) {
    std::string list;
    for (unsigned i = 1; i <= count; ++i) list += (i > 1 ? "$" : "") + prefix + std::to_string(i);
    return list;
}

}  // namespace

TEST(Gate, CheckVersionCases) {
    const std::string board25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    struct Case {
        const char* name;
        int force;
        std::string version;  // the package's version text
        std::string compat;
        const char* localPub;
        std::string board;
        int result;
        uint32_t crc;  // *puCrcNum afterwards; the caller starts it at 777
        std::vector<std::pair<std::string, std::size_t>> logged;  // text, times
    };
    const Case cases[] = {
        {"board third of three names, newer image", 0, "IN2$x$R0116P01$58124007", "DVR-A$DVR-B$DVR-C", "R0116P00",
         "DVR-C", 0, 58124007u,
         {{"Get compatible board type: ", 3},
          {"Get compatible board type: DVR-C, pszBoardType: DVR-C\n", 1},
          {"Board Compatible\n", 1},
          {"crcSum:58124007, *puCrcNum:58124007\n", 1},
          {"BoardType:DVR-C, \nLocal InnerVersion: INN-LOCAL, \nImage InnerVersion: IN2, \nLocal PubVersion: "
           "R0116P00, \nImage PubVersion: R0116P01\n",
           1}}},
        {"board type of 25 characters against its first 19", 0, "IN$x$R0116P01$1", "OTHER$" + board25.substr(0, 19),
         "R0116P00", board25, 0, 1u, {{"Board Compatible\n", 1}}},
        {"list name longer than 19 characters", 0, "IN$x$R0116P01$1", board25, "R0116P00", board25.substr(0, 19), 0,
         1u, {{"Get compatible board type: " + board25.substr(0, 19) + ", ", 1}}},
        {"empty list", 0, "IN$x$R0116P01$1", "", "R0116P00", "DVR-A", -3, 1u,
         {{"Get compatible board type: , pszBoardType: DVR-A\n", 1}, {"Board type is not compatible.\n", 1}}},
        {"empty board type against empty entries", 0, "IN$x$R0116P01$1", "DVR-A$$DVR-B$", "R0116P00", "", -3, 1u,
         {{"Get compatible board type: ", 4}, {"Board type is not compatible.\n", 1}}},
        {"board Unknown against a list without it", 0, "IN$x$R0116P01$1", "DVR-A$DVR-B", "R0116P00", "Unknown", -3,
         1u, {{"Board type is not compatible.\n", 1}}},
        {"board Unknown against a list naming it", 0, "IN$x$R0116P01$1", "DVR-A$Unknown", "R0116P00", "Unknown", 0,
         1u, {{"Board Compatible\n", 1}}},
        {"board named 64th", 0, "IN$x$R0116P01$1", Names(63, "N") + "$DVR-Z", "R0116P00", "DVR-Z", 0, 1u,
         {{"Get compatible board type: ", 64}}},
        {"board named only 65th", 0, "IN$x$R0116P01$1", Names(64, "N") + "$DVR-Z", "R0116P00", "DVR-Z", -3, 1u,
         {{"Get compatible board type: ", 64}, {"Board type is not compatible.\n", 1}}},
        {"forced older image on a listed board", 1, "IN$x$R0115P00$5", "DVR-A", "R0116P00", "DVR-A", 0, 5u,
         {{"\nLocal InnerVersion: ", 0}}},
        {"forced image on an unlisted board", 1, "IN$x$R0116P01$5", "DVR-A", "R0116P00", "DVR-B", -3, 5u, {}},
        {"version text without a CRC field", 0, "IN$x$R0116P01", "DVR-A", "R0116P00", "DVR-A", 0, 777u,
         {{"crcSum:", 0}}},
        {"hexadecimal crcSum", 0, "IN$x$R0116P01$0x1F", "DVR-A", "R0116P00", "DVR-A", 0, 0u,
         {{"crcSum:0x1F, *puCrcNum:0\n", 1}}},
        {"equal public versions", 0, "IN$x$R0116P00$1", "DVR-A", "R0116P00", "DVR-A", -2, 1u,
         {{"Local version bigger than or equal as update version, not need update!\n", 1}}},
        {"older image", 0, "IN$x$R0115P00$1", "DVR-A", "R0116P00", "DVR-A", -2, 1u,
         {{"Local version bigger than or equal as update version, not need update!\n", 1}}},
        {"invalid image version", 0, "IN$x$Q0116P00$1", "DVR-A", "R0116P00", "DVR-A", -2, 1u,
         {{"Invalid img version Q0116P00\n", 1}}},
        {"empty fields still count", 0, "IN$$R0116P01$9$more$fields", "DVR-A", "R0116P00", "DVR-A", 0, 9u, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
        char szCompat[PACK_COMPAT_LIST_LEN + 1] = {};
        ASSERT_LT(c.version.size(), sizeof(szVersion));
        ASSERT_LT(c.compat.size(), sizeof(szCompat));
        std::memcpy(szVersion, c.version.data(), c.version.size());
        std::memcpy(szCompat, c.compat.data(), c.compat.size());
        uint32_t ulCrc = 777u;
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_CheckVersionAgainst(c.force, szVersion, szCompat, &ulCrc, c.localPub, "INN-LOCAL",
                                             c.board.c_str()),
                  c.result);
        EXPECT_EQ(ulCrc, c.crc);
        for (const auto& [text, times] : c.logged) EXPECT_EQ(log.Count(text), times) << text << "\n" << log.Text();
        // The caller's copy reads as the image inner version alone.
        EXPECT_EQ(std::string(szVersion), c.version.substr(0, c.version.find('$')));
    }
}

TEST(Gate, KeepsVersionsForTheBootEnvironment) {
    char szVersion[PACK_VERSION_INFO_LEN + 1] = "IMG-INNER$x$R0122P15$1";
    char szCompat[PACK_COMPAT_LIST_LEN + 1] = "DVR-A";
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_CheckVersionAgainst(0, szVersion, szCompat, &ulCrc, "R0121P00", "KXLPM512T204C07-DEV",
                                         "DVR-A"),
              0);
    EXPECT_STREQ(UPDATE_Run().stVersions.szDevInner, "KXLPM512T204C07-DEV");
    EXPECT_STREQ(UPDATE_Run().stVersions.szImgPub, "R0122P15");
}

TEST(Gate, BoardCompatCutsTheListInPlace) {
    char szCompat[PACK_COMPAT_LIST_LEN + 1] = "A$B$C";
    EXPECT_EQ(UPDATE_CheckBoardCompat(szCompat, "B"), 0);
    EXPECT_STREQ(szCompat, "A");
    EXPECT_EQ(std::memcmp(szCompat, "A\0B\0C", 6), 0);  // walked no further than the match
}

// A compatible list that fills its block to the last byte has no NUL; the
// walk stays inside the block.
TEST(Gate, UnterminatedCompatListStaysInBounds) {
    struct Block {
        char szList[PACK_COMPAT_LIST_LEN];
        char szAfter[8];
    } stBlock;
    std::memset(stBlock.szList, 'x', sizeof(stBlock.szList));
    stBlock.szList[10] = '$';
    std::memcpy(stBlock.szAfter, "$DVR-A", 7);
    EXPECT_EQ(UPDATE_CheckBoardCompat(stBlock.szList, "DVR-A"), -1);
    EXPECT_STREQ(stBlock.szAfter, "$DVR-A");
}

// fwpack check on the host: profiles that the device build never sees on
// one device (a trust directory that refuses everything, an unreadable floor
// or version file, a hand-written profile without partitions), and fwpack
// verify --board against the board's flash map.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/shell_quote.h"
#include "board/layout.h"
#include "test_support.h"

using namespace testsupport;

namespace {

const std::string kFwpack = std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack";
const char kRoot[] = R"("root_fs": {"yaffs2": true, "jffs2": false, "squashfs": false})";

RunResult Fwpack(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(kFwpack);
    for (const std::string& arg : args) cmd += " " + ShellQuote(arg);
    return RunCapture(cmd + " 2>&1");
}

class FwpackCheck : public ::testing::Test {
protected:
    // A board 0 package: a kernel of kernelBytes, public version pub.
    std::string Package(const std::string& name, std::size_t kernelBytes, const std::string& pub = "R0116P02") {
        WriteFile(dir / (name + ".uImage"), Pattern(kernelBytes, 21));
        std::string out = dir / (name + ".bin");
        RunResult r = Fwpack({"create", "-o", out, "--board", "0", "--inner", "INNER-NEW", "--second", "S", "--pub",
                              pub, "--compat", "NVR8-A1", "--image", "uImage=" + dir / (name + ".uImage")});
        EXPECT_EQ(r.status, 0) << r.output;
        return out;
    }
    std::string Profile(const std::string& extra, const std::string& versions =
                                                      R"("public_version": "R0116P00", "inner_version": "X")") {
        std::string path = dir / "profile.json";
        WriteFile(path, std::string(R"({"profile_version": 1, "board_id": 0, "board_type": "NVR8-A1", )") + versions +
                            ", " + kRoot + extra + "}");
        return path;
    }

    TempDir dir;
};

TEST_F(FwpackCheck, AGoodPackagePasses) {
    RunResult r = Fwpack({"check", "--device", Profile(""), Package("good", 4096)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("-check on this device passes"), std::string::npos) << r.output;
}

TEST_F(FwpackCheck, TheFlashMapStandsInForPartitionsAProfileDoesNotName) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(0, &pstLayout), 0);
    const uint32_t ulKernel = pstLayout->pstChipMap[FLASH_POS_KERNEL].ulSize;
    RunResult fits = Fwpack({"check", "--device", Profile(""), Package("fits", ulKernel)});
    EXPECT_EQ(fits.status, 0) << fits.output;
    RunResult r = Fwpack({"check", "--device", Profile(""), Package("big", ulKernel + 1)});
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("write plan check failed, uImage: the image of " + std::to_string(ulKernel + 1) +
                            " bytes does not fit /dev/mtd4"),
              std::string::npos)
        << r.output;
    // With the device's facts: bad blocks take their room.
    const std::string parts = R"(, "partitions": [{"device": "/dev/mtd4", "size": )" + std::to_string(ulKernel) +
                              R"(, "erase_size": 131072, "bad_blocks": 1}])";
    RunResult bad = Fwpack({"check", "--device", Profile(parts), Package("fits2", ulKernel)});
    EXPECT_EQ(bad.status, 255) << bad.output;
    EXPECT_NE(bad.output.find("1 bad blocks"), std::string::npos) << bad.output;
}

TEST_F(FwpackCheck, EveryRefusalIsNamedAndTheFirstGivesTheStatus) {
    // Older than installed and below the floor: the gate refuses first, as on the device.
    std::string profile = Profile(R"(, "minimum_version": "R0116P01")");
    RunResult r = Fwpack({"check", "--device", profile, Package("old", 4096, "R0115P09")});
    EXPECT_EQ(r.status, 254) << r.output;
    EXPECT_NE(r.output.find("refused (-2, version not newer)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("refused (-8, below the version floor)"), std::string::npos) << r.output;
    RunResult forced = Fwpack({"check", "--device", profile, "--force", Package("old2", 4096, "R0115P09")});
    EXPECT_EQ(forced.status, 248) << forced.output;
    EXPECT_NE(forced.output.find("version floor: package version R0115P09 is below the minimum version R0116P01"),
              std::string::npos)
        << forced.output;
}

TEST_F(FwpackCheck, ADeviceThatRefusesEveryPackageRefusesThisOne) {
    std::string profile = Profile(
        R"(, "trust": {"state": "refuse", "reason": "the trusted keys in /etc/update/keys/ cannot be read: Not a directory"})");
    RunResult r = Fwpack({"check", "--device", profile, Package("any", 4096)});
    EXPECT_EQ(r.status, 250) << r.output;
    EXPECT_NE(r.output.find("cannot be checked, the trusted keys in /etc/update/keys/ cannot be read"),
              std::string::npos)
        << r.output;
}

TEST_F(FwpackCheck, UnreadableFloorAndVersionFilesRefuseAsOnTheDevice) {
    RunResult floor = Fwpack({"check", "--device", Profile(R"(, "minimum_version": {"readable": false})"),
                              Package("a", 4096)});
    EXPECT_EQ(floor.status, 248) << floor.output;
    RunResult broken = Fwpack({"check", "--device", Profile(R"(, "minimum_version": "R0116P00 R0116P01")"),
                               Package("b", 4096)});
    EXPECT_EQ(broken.status, 248) << broken.output;
    RunResult version = Fwpack({"check", "--device",
                                Profile("", R"("public_version": null, "inner_version": null)"), Package("c", 4096)});
    EXPECT_EQ(version.status, 254) << version.output;
    EXPECT_NE(version.output.find("the installed version cannot be read"), std::string::npos) << version.output;
}

TEST_F(FwpackCheck, ABrokenProfileOrUsageIsStatusTwo) {
    std::string pkg = Package("p", 4096);
    WriteFile(dir / "broken.json", R"({"profile_version": 1, "board_id": 0,)");
    RunResult r = Fwpack({"check", "--device", dir / "broken.json", pkg});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("no valid JSON"), std::string::npos) << r.output;
    EXPECT_EQ(Fwpack({"check", pkg}).status, 2);
    EXPECT_EQ(Fwpack({"check", "--device", Profile(""), "nosuchkind", pkg}).status, 2);
    EXPECT_EQ(Fwpack({"check", "--device", Profile(""), dir / "missing.bin"}).status, 2);
}

TEST_F(FwpackCheck, ANorBoardsImagesMustLieInTheirRangeOfTheChip) {
    constexpr uint32_t kNorBoard = 3;
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(kNorBoard, &pstLayout), 0);
    ASSERT_EQ(pstLayout->ulFlashType, FLASH_TYPE_NOR);
    const uint32_t ulKernel = pstLayout->pstChipMap[FLASH_POS_KERNEL].ulSize;
    WriteFile(dir / "profile.json", std::string(R"({"profile_version": 1, "board_id": 3, "board_type": "NVR8-A1",
        "public_version": "R0116P00", "inner_version": "X", )") + kRoot + "}");
    for (uint32_t ulSize : {ulKernel, ulKernel + 1}) {
        WriteFile(dir / "uImage", Pattern(ulSize, 3));
        std::string out = dir / ("nor" + std::to_string(ulSize) + ".bin");
        ASSERT_EQ(Fwpack({"create", "-o", out, "--board", "3", "--inner", "I", "--second", "S", "--pub", "R0116P02",
                          "--compat", "NVR8-A1", "--image", "uImage=" + dir / "uImage"})
                      .status,
                  0);
        RunResult r = Fwpack({"check", "--device", dir / "profile.json", out});
        if (ulSize == ulKernel) {
            EXPECT_EQ(r.status, 0) << r.output;
        } else {
            EXPECT_EQ(r.status, 255) << r.output;
            EXPECT_NE(r.output.find("lies outside the partition"), std::string::npos) << r.output;
        }
    }
}

TEST(FwpackVerifyBoard, NamesAMemberLargerThanItsPartition) {
    TempDir dir;
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(0, &pstLayout), 0);
    WriteFile(dir / "uImage", Pattern(pstLayout->pstChipMap[FLASH_POS_KERNEL].ulSize + 1, 5));
    std::string out = dir / "big.bin";
    ASSERT_EQ(Fwpack({"create", "-o", out, "--board", "0", "--inner", "I", "--second", "S", "--pub", "R0116P02",
                      "--compat", "NVR8-A1", "--image", "uImage=" + dir / "uImage"})
                  .status,
              0);
    RunResult r = Fwpack({"verify", "--board", "0", out});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the uImage image (slot 3, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("does not fit /dev/mtd4"), std::string::npos) << r.output;
    // Without a board named, verify checks the package alone, as before.
    EXPECT_EQ(Fwpack({"verify", out}).status, 0);
}

}  // namespace

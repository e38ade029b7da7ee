// The ELF identity of an update tool image, and the check that keeps a
// package's tool for another machine from being run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apply/relaunch.h"
#include "package/tool_arch.h"
#include "test_support.h"

namespace {

// An ELF header of the given class, byte order, type, machine and flags;
// the rest zero.
std::string ElfHead(uint8_t ucClass, uint8_t ucData, uint16_t usType, uint16_t usMachine, uint32_t ulFlags) {
    std::string h(ucClass == 2 ? 64 : 52, '\0');
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = static_cast<char>(ucClass);
    h[5] = static_cast<char>(ucData);
    h[6] = 1;
    auto put = [&](std::size_t at, uint32_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h[ucData == 2 ? at + n - 1 - i : at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(16, usType, 2);
    put(18, usMachine, 2);
    put(ucClass == 2 ? 48 : 36, ulFlags, 4);
    return h;
}

const std::string kArmhf = ElfHead(1, 1, 2, 40, 0x05000400);
const std::string kAmd64 = ElfHead(2, 1, 3, 62, 0);

struct HeadCase {
    const char* pszName;
    std::string head;
    UPDATE_TOOL_KIND_E eKind;
    const char* pszText;  // the description of an ELF one
};

class ToolArchParse : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ToolArchParse, KindAndDescription) {
    const HeadCase& c = GetParam();
    UPDATE_TOOL_ARCH_S stArch{};
    auto pucHead = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(UPDATE_ParseToolArch(pucHead, c.head.size(), &stArch), c.eKind);
    if (c.eKind == UPDATE_TOOL_ELF) {
        EXPECT_EQ(UPDATE_DescribeToolArch(stArch), c.pszText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ToolArchParse,
    ::testing::Values(
        HeadCase{"armhf_exec", kArmhf, UPDATE_TOOL_ELF, "armhf (ELF 32-bit LSB, ARM, hard-float)"},
        HeadCase{"armel_exec", ElfHead(1, 1, 2, 40, 0x05000200), UPDATE_TOOL_ELF,
                 "armel (ELF 32-bit LSB, ARM, soft-float)"},
        HeadCase{"amd64_pie", kAmd64, UPDATE_TOOL_ELF, "amd64 (ELF 64-bit LSB, x86-64)"},
        HeadCase{"arm64_exec", ElfHead(2, 1, 2, 183, 0), UPDATE_TOOL_ELF, "arm64 (ELF 64-bit LSB, AArch64)"},
        HeadCase{"armeb_hard", ElfHead(1, 2, 2, 40, 0x05000400), UPDATE_TOOL_ELF, "ELF 32-bit MSB, ARM, hard-float"},
        HeadCase{"ppc64_unnamed", ElfHead(2, 2, 2, 21, 0), UPDATE_TOOL_ELF, "ELF 64-bit MSB, machine 21"},
        HeadCase{"object_file", ElfHead(1, 1, 1, 40, 0x05000400), UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"core_file", ElfHead(2, 1, 4, 62, 0), UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"bad_class", ElfHead(3, 1, 2, 40, 0), UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"arm_cut_before_flags", kArmhf.substr(0, 39), UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"magic_only", std::string("\x7F" "ELF", 4), UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"script", "#!/bin/sh\necho\n", UPDATE_TOOL_SCRIPT, ""},
        HeadCase{"zip_bytes", "PK\x03\x04 not a program", UPDATE_TOOL_UNKNOWN, ""},
        HeadCase{"empty", "", UPDATE_TOOL_UNKNOWN, ""}),
    [](const ::testing::TestParamInfo<HeadCase>& stInfo) { return stInfo.param.pszName; });

// The name of this test's own machine among the named ones, or "".
std::string OwnArchName() {
    UPDATE_TOOL_ARCH_S stOwn{};
    if (!UPDATE_SelfToolArch(&stOwn)) return "";
    for (const char* pszName : {"armhf", "armel", "arm64", "amd64", "i386"}) {
        UPDATE_TOOL_ARCH_S stNamed{};
        if (UPDATE_NamedToolArch(pszName, &stNamed) && UPDATE_SameToolArch(stNamed, stOwn)) return pszName;
    }
    return "";
}

}  // namespace

TEST(ToolArchRead, MemberOfAFileIsReadWithinItsLength) {
    testsupport::TempDir dir;
    const std::string path = dir / "pack";
    testsupport::WriteFile(path, std::string(100, 'x') + kArmhf + std::string(50, 'y'));
    UPDATE_TOOL_ARCH_S stArch{};
    EXPECT_EQ(UPDATE_ReadToolArch(path.c_str(), 100, kArmhf.size(), &stArch), UPDATE_TOOL_ELF);
    EXPECT_EQ(UPDATE_DescribeToolArch(stArch), "armhf (ELF 32-bit LSB, ARM, hard-float)");
    // A member shorter than the header does not borrow the bytes behind it.
    EXPECT_EQ(UPDATE_ReadToolArch(path.c_str(), 100, 30, &stArch), UPDATE_TOOL_UNKNOWN);
    EXPECT_EQ(UPDATE_ReadToolArch(path.c_str(), 0, 64, &stArch), UPDATE_TOOL_UNKNOWN);
    EXPECT_EQ(UPDATE_ReadToolArch((dir / "missing").c_str(), 0, 64, &stArch), UPDATE_TOOL_UNKNOWN);
}

TEST(ToolArchRead, BuiltToolIsThisMachine) {
    UPDATE_TOOL_ARCH_S stOwn{};
    ASSERT_TRUE(UPDATE_SelfToolArch(&stOwn));
    UPDATE_TOOL_ARCH_S stTool{};
    const std::string tool = std::string(UPDATE_TEST_BINARY_DIR) + "/update";
    ASSERT_EQ(UPDATE_ReadToolArch(tool.c_str(), 0, UINT64_MAX, &stTool), UPDATE_TOOL_ELF);
    EXPECT_TRUE(UPDATE_SameToolArch(stTool, stOwn)) << UPDATE_DescribeToolArch(stTool);
    EXPECT_NE(OwnArchName(), "") << UPDATE_DescribeToolArch(stOwn);
}

TEST(ToolArchCheck, ForeignOrNonExecutableToolIsRefusedWithBothMachinesNamed) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    UPDATE_TOOL_ARCH_S stOwn{};
    ASSERT_TRUE(UPDATE_SelfToolArch(&stOwn));
    const std::string own = UPDATE_DescribeToolArch(stOwn);
    const bool bOwnIsArmhf = OwnArchName() == "armhf";
    const std::string foreign = bOwnIsArmhf ? kAmd64 : kArmhf;
    const std::string foreignText =
        bOwnIsArmhf ? "amd64 (ELF 64-bit LSB, x86-64)" : "armhf (ELF 32-bit LSB, ARM, hard-float)";

    const std::string tool = std::string(UPDATE_TEST_BINARY_DIR) + "/update";
    EXPECT_EQ(UPDATE_CheckToolArch(tool.c_str(), 0, UINT64_MAX), 0);
    testsupport::WriteFile(dir / "script", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(UPDATE_CheckToolArch((dir / "script").c_str(), 0, UINT64_MAX), 0);
    EXPECT_TRUE(log.Messages().empty());

    testsupport::WriteFile(dir / "foreign", foreign + std::string(4000, '\0'));
    EXPECT_EQ(UPDATE_CheckToolArch((dir / "foreign").c_str(), 0, UINT64_MAX), UPDATE_TOOL_FOREIGN);
    testsupport::WriteFile(dir / "noise", std::string(4000, '\x55'));
    EXPECT_EQ(UPDATE_CheckToolArch((dir / "noise").c_str(), 0, UINT64_MAX), UPDATE_TOOL_FOREIGN);
    const std::vector<std::string> expected = {
        "packaged update tool is " + foreignText + ", this device runs " + own + ": not run",
        "packaged update tool is not an ELF executable, this device runs " + own + ": not run"};
    EXPECT_EQ(log.Messages(), expected);
}

// fwpack packs a tool for the board's CPU (armhf) or the one --tool-arch
// names; anything else only as a test package.
TEST(FwpackToolArch, CreateTakesOnlyAToolForTheNamedCpu) {
    testsupport::TempDir dir;
    const std::string fwpack = std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack";
    const std::string tool = std::string(UPDATE_TEST_BINARY_DIR) + "/update";
    const std::string own = OwnArchName();
    ASSERT_NE(own, "");
    const std::string create = "env -u FWPACK_ANY_TOOL " + fwpack + " create -o " + (dir / "p.bin") +
                               " --board 0 --image update=" + tool;

    struct Case {
        std::string extra;
        bool bPacked;
    };
    const Case cases[] = {
        {"", own == "armhf"},
        {" --tool-arch " + own, true},
        {" --tool-arch " + std::string(own == "i386" ? "amd64" : "i386"), false},
        {" --any-tool", true},
        {" --tool-arch sparc", false},
    };
    for (const Case& c : cases) {
        testsupport::RunResult r = testsupport::RunCapture(create + c.extra + " 2>&1");
        EXPECT_EQ(r.status == 0, c.bPacked) << c.extra << ": " << r.output;
    }
    testsupport::RunResult env =
        testsupport::RunCapture("FWPACK_ANY_TOOL=1 " + fwpack + " create -o " + (dir / "p.bin") +
                                " --board 0 --tool-arch i386 --image update=" + (dir / "p.bin.none") + " 2>&1");
    EXPECT_NE(env.status, 0) << "a missing image is still refused";

    testsupport::RunResult packed = testsupport::RunCapture(create + " --tool-arch " + own + " >/dev/null && " +
                                                            fwpack + " info " + (dir / "p.bin"));
    UPDATE_TOOL_ARCH_S stOwn{};
    ASSERT_TRUE(UPDATE_SelfToolArch(&stOwn));
    EXPECT_NE(packed.output.find("update tool:    " + UPDATE_DescribeToolArch(stOwn) + "\n"), std::string::npos)
        << packed.output;
    testsupport::RunResult verify = testsupport::RunCapture(fwpack + " verify " + (dir / "p.bin") + " 2>/dev/null");
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.output, (dir / "p.bin") + ": update tool " + UPDATE_DescribeToolArch(stOwn) + "\n" +
                                 (dir / "p.bin") + ": OK\n");
}

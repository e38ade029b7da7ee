// The ELF identity of an update tool image, and the check that keeps a
// package's tool for another machine from being run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

namespace {

void PutField(std::string& b, std::size_t at, uint64_t v, std::size_t n, bool bMsb) {
    for (std::size_t i = 0; i < n; ++i) b[bMsb ? at + n - 1 - i : at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The field offsets of an ELF header and program header, by class.
struct ElfFields {
    std::size_t ehsize, phentsize, word, entry, phoff, phentsizeAt, phnumAt, pOffset, pFilesz, pMemsz;
};
const ElfFields kF32 = {52, 32, 4, 24, 28, 42, 44, 4, 16, 20};
const ElfFields kF64 = {64, 56, 8, 24, 32, 54, 56, 8, 32, 40};

// A small whole executable: the header, two program headers (a loadable
// segment over the whole file and a stack note) and a body.
struct TinyElf {
    TinyElf(uint8_t ucClass, uint8_t ucData, uint16_t usMachine, uint32_t ulFlags)
        : f(ucClass == 2 ? kF64 : kF32), bMsb(ucData == 2) {
        bytes = ElfHead(ucClass, ucData, 2, usMachine, ulFlags);
        Put(f.entry, 0x10000 + f.ehsize + 2 * f.phentsize, f.word);
        Put(f.phoff, f.ehsize, f.word);
        Put(f.phentsizeAt, f.phentsize, 2);
        Put(f.phnumAt, 2, 2);
        PutField(bytes, 40 + (ucClass == 2 ? 12 : 0), f.ehsize, 2, bMsb);  // e_ehsize
        bytes += std::string(2 * f.phentsize, '\0') + std::string(300, '\x5A');
        PutPhdr(0, "type", 1, 4);
        PutPhdr(0, "offset", 0, f.word);
        PutPhdr(0, "filesz", bytes.size(), f.word);
        PutPhdr(0, "memsz", bytes.size(), f.word);
        PutPhdr(1, "type", 0x6474E551, 4);  // PT_GNU_STACK
    }
    void Put(std::size_t at, uint64_t v, std::size_t n) { PutField(bytes, at, v, n, bMsb); }
    void PutPhdr(std::size_t ulIndex, const std::string& field, uint64_t v, std::size_t n) {
        const std::size_t at = f.ehsize + ulIndex * f.phentsize;
        const std::size_t off = field == "type"     ? 0
                                : field == "offset" ? f.pOffset
                                : field == "filesz" ? f.pFilesz
                                                    : f.pMemsz;
        Put(at + off, v, n);
    }
    ElfFields f;
    bool bMsb;
    std::string bytes;
};

uint64_t GetField(const std::string& b, std::size_t at, std::size_t n, bool bMsb) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= static_cast<uint64_t>(static_cast<uint8_t>(b[bMsb ? at + n - 1 - i : at + i])) << (8 * i);
    }
    return v;
}

// Where the loadable segments of an executable end in its file.
uint64_t SegmentsEnd(const std::string& elf) {
    const ElfFields& f = elf[4] == 2 ? kF64 : kF32;
    const bool bMsb = elf[5] == 2;
    const uint64_t ullPhoff = GetField(elf, f.phoff, f.word, bMsb);
    const uint64_t ullPhnum = GetField(elf, f.phnumAt, 2, bMsb);
    uint64_t ullEnd = 0;
    for (uint64_t i = 0; i < ullPhnum; ++i) {
        const std::size_t at = static_cast<std::size_t>(ullPhoff + i * f.phentsize);
        if (GetField(elf, at, 4, bMsb) != 1) continue;
        const uint64_t ullOffset = GetField(elf, at + f.pOffset, f.word, bMsb);
        ullEnd = std::max(ullEnd, ullOffset + GetField(elf, at + f.pFilesz, f.word, bMsb));
    }
    return ullEnd;
}

struct DamageCase {
    const char* pszName;
    std::function<void(TinyElf&)> change;
    const char* pszDamage;  // null: a whole executable; "": not read as an ELF executable at all
};

}  // namespace

// Only a whole executable passes: the first bytes of one, or one cut short,
// name their machine like the whole one but would never run.
TEST(ToolArchWhole, CutAndMalformedExecutablesAreNotWhole) {
    const DamageCase cases[] = {
        {"whole", [](TinyElf&) {}, nullptr},
        {"with bytes after its segments", [](TinyElf& e) { e.bytes += std::string(99, '\0'); }, nullptr},
        {"the header alone", [](TinyElf& e) { e.bytes.resize(e.f.ehsize); }, "its program headers end at byte "},
        {"cut inside the program headers", [](TinyElf& e) { e.bytes.resize(e.f.ehsize + 10); },
         "its program headers end at byte "},
        {"cut in half", [](TinyElf& e) { e.bytes.resize(e.bytes.size() / 2); }, "its segments end at byte "},
        {"one byte short", [](TinyElf& e) { e.bytes.pop_back(); }, "its segments end at byte "},
        {"entry point 0", [](TinyElf& e) { e.Put(e.f.entry, 0, e.f.word); }, "its entry point is 0"},
        {"no program headers", [](TinyElf& e) { e.Put(e.f.phnumAt, 0, 2); }, "it has no program headers"},
        {"program headers of another size", [](TinyElf& e) { e.Put(e.f.phentsizeAt, e.f.phentsize - 4, 2); },
         "bytes each, not "},
        {"program headers past the end", [](TinyElf& e) { e.Put(e.f.phoff, 1u << 20, e.f.word); },
         "its program headers end at byte "},
        {"program header count past the end", [](TinyElf& e) { e.Put(e.f.phnumAt, 0xFFFF, 2); },
         "its program headers end at byte "},
        {"a segment longer than the file", [](TinyElf& e) { e.PutPhdr(0, "filesz", e.bytes.size() + 1, e.f.word); },
         "its segments end at byte "},
        {"a segment past the end",
         [](TinyElf& e) {
             e.PutPhdr(0, "offset", 4096, e.f.word);
             e.PutPhdr(0, "filesz", 16, e.f.word);
         },
         "its segments end at byte 4112"},
        {"a segment size that wraps", [](TinyElf& e) {
             e.PutPhdr(0, "offset", 8, e.f.word);
             e.PutPhdr(0, "filesz", e.f.word == 8 ? UINT64_MAX : 0xFFFFFFFFu, e.f.word);
         },
         "end"},
        {"no loadable segment", [](TinyElf& e) { e.PutPhdr(0, "type", 0, 4); }, "it has no loadable segment"},
        {"a relocatable object", [](TinyElf& e) { e.Put(16, 1, 2); }, ""},
    };
    struct Machine {
        const char* pszName;
        uint8_t ucClass, ucData;
        uint16_t usMachine;
        uint32_t ulFlags;
    };
    const Machine machines[] = {
        {"armhf", 1, 1, 40, 0x05000400},
        {"amd64", 2, 1, 62, 0},
        {"armeb", 1, 2, 40, 0x05000400},
        {"ppc64", 2, 2, 21, 0},
    };
    testsupport::TempDir dir;
    const std::string path = dir / "tool";
    for (const Machine& m : machines) {
        for (const DamageCase& c : cases) {
            SCOPED_TRACE(std::string(m.pszName) + ": " + c.pszName);
            TinyElf elf(m.ucClass, m.ucData, m.usMachine, m.ulFlags);
            c.change(elf);
            testsupport::WriteFile(path, elf.bytes);
            UPDATE_TOOL_ARCH_S stArch{};
            std::string damage = "unset";
            const UPDATE_TOOL_KIND_E eKind = UPDATE_ReadToolArch(path.c_str(), 0, UINT64_MAX, &stArch, &damage);
            if (c.pszDamage && *c.pszDamage == '\0') {
                EXPECT_EQ(eKind, UPDATE_TOOL_UNKNOWN);
                continue;
            }
            ASSERT_EQ(eKind, UPDATE_TOOL_ELF);
            EXPECT_EQ(stArch.usMachine, m.usMachine) << "the machine is named all the same";
            if (!c.pszDamage) {
                EXPECT_EQ(damage, "");
            } else {
                EXPECT_NE(damage.find(c.pszDamage), std::string::npos) << damage;
            }

            // As a package member: the bytes behind it do not lengthen it.
            testsupport::WriteFile(path, std::string(100, 'x') + elf.bytes + std::string(8192, '\0'));
            std::string member;
            EXPECT_EQ(UPDATE_ReadToolArch(path.c_str(), 100, elf.bytes.size(), &stArch, &member), UPDATE_TOOL_ELF);
            EXPECT_EQ(member, damage);
        }
    }
}

// The whole executable this test was built with, against the same cut or
// broken: the tool runs only the first, and names what is wrong with the rest.
TEST(ToolArchWhole, ACutToolOfThisMachineIsNotRun) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    UPDATE_TOOL_ARCH_S stOwn{};
    ASSERT_TRUE(UPDATE_SelfToolArch(&stOwn));
    const std::string own = UPDATE_DescribeToolArch(stOwn);
    const std::string whole = testsupport::ReadFile(std::string(UPDATE_TEST_BINARY_DIR) + "/update");
    const std::size_t ulHead = stOwn.ucClass == 2 ? 64 : 52;
    const std::size_t ulEnd = static_cast<std::size_t>(SegmentsEnd(whole));
    ASSERT_GT(ulEnd, 4096u);
    ASSERT_LE(ulEnd, whole.size());

    testsupport::WriteFile(dir / "whole", whole);
    EXPECT_EQ(UPDATE_CheckToolArch((dir / "whole").c_str(), 0, UINT64_MAX), 0);
    EXPECT_TRUE(log.Messages().empty());
    const struct {
        const char* pszName;
        std::string bytes;
    } cut[] = {
        {"header", whole.substr(0, ulHead)},
        {"half", whole.substr(0, ulEnd / 2)},
        {"one byte short", whole.substr(0, ulEnd - 1)},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.pszName);
        testsupport::WriteFile(dir / c.pszName, c.bytes);
        EXPECT_EQ(UPDATE_CheckToolArch((dir / c.pszName).c_str(), 0, UINT64_MAX), UPDATE_TOOL_FOREIGN);
        // A package member that is the first bytes of the whole file.
        EXPECT_EQ(UPDATE_CheckToolArch((dir / "whole").c_str(), 0, c.bytes.size()), UPDATE_TOOL_FOREIGN);
    }
    const std::vector<std::string> lines = log.Messages();
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("packaged update tool is not a whole executable (its ", 0), 0u) << line;
        EXPECT_NE(line.find("), this device runs " + own + ": not run"), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find("program headers end at byte "), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("segments end at byte "), std::string::npos) << lines[2];
}

// fwpack neither packs such a tool nor passes a package that carries one.
TEST(ToolArchWhole, FwpackRefusesACutTool) {
    testsupport::TempDir dir;
    const std::string fwpack = std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack";
    const std::string own = OwnArchName();
    ASSERT_NE(own, "");
    const std::string whole = testsupport::ReadFile(std::string(UPDATE_TEST_BINARY_DIR) + "/update");
    UPDATE_TOOL_ARCH_S stOwn{};
    ASSERT_TRUE(UPDATE_SelfToolArch(&stOwn));
    const std::size_t ulHead = stOwn.ucClass == 2 ? 64 : 52;
    for (std::size_t ulLen : {ulHead, static_cast<std::size_t>(SegmentsEnd(whole) / 2)}) {
        SCOPED_TRACE(ulLen);
        testsupport::WriteFile(dir / "update", whole.substr(0, ulLen));
        const std::string create = "env -u FWPACK_ANY_TOOL " + fwpack + " create -o " + (dir / "p.bin") +
                                   " --board 0 --tool-arch " + own + " --image update=" + (dir / "update");
        testsupport::RunResult r = testsupport::RunCapture(create + " 2>&1");
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("is not a whole executable ("), std::string::npos) << r.output;

        // Packed anyway, as a test package: verify names the fault.
        r = testsupport::RunCapture(create + " --any-tool >/dev/null 2>&1 && " + fwpack + " verify " + (dir / "p.bin") +
                                    " 2>/dev/null");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(": update tool " + UPDATE_DescribeToolArch(stOwn) + ", not a whole executable\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(": the update tool is not a whole executable: its "), std::string::npos) << r.output;
    }
}

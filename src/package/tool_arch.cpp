#include "package/tool_arch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"

namespace {

constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLsb = 1;
constexpr uint8_t kDataMsb = 2;
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kTypeDyn = 3;
constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kArmFloatHard = 0x400;  // EF_ARM_ABI_FLOAT_HARD
// Offsets in the ELF header: e_type and e_machine follow the 16-byte ident
// in both classes; e_flags lies after the entry, program and section header
// offsets (at 36 in a 32-bit header; only 32-bit ARM carries the float ABI).
constexpr std::size_t kOffType = 16;
constexpr std::size_t kOffMachine = 18;
constexpr std::size_t kOffFlags32 = 36;

struct NamedArch {
    const char* pszName;
    UPDATE_TOOL_ARCH_S stArch;
};

const NamedArch kNamedArches[] = {
    {"armhf", {kClass32, kDataLsb, kMachineArm, 1}},
    {"armel", {kClass32, kDataLsb, kMachineArm, 0}},
    {"arm64", {kClass64, kDataLsb, 183, 0}},
    {"amd64", {kClass64, kDataLsb, 62, 0}},
    {"i386", {kClass32, kDataLsb, 3, 0}},
};

const char* MachineName(uint16_t usMachine) {
    switch (usMachine) {
        case 3: return "Intel 80386";
        case 8: return "MIPS";
        case kMachineArm: return "ARM";
        case 62: return "x86-64";
        case 183: return "AArch64";
        case 243: return "RISC-V";
        default: return nullptr;
    }
}

uint32_t ReadWord(const unsigned char* p, std::size_t ulBytes, bool bMsb) {
    uint32_t ulValue = 0;
    for (std::size_t i = 0; i < ulBytes; ++i) {
        ulValue |= static_cast<uint32_t>(p[bMsb ? ulBytes - 1 - i : i]) << (8 * i);
    }
    return ulValue;
}

}  // namespace

UPDATE_TOOL_KIND_E UPDATE_ParseToolArch(const unsigned char* pucHead, std::size_t ulLen, UPDATE_TOOL_ARCH_S* pstArch) {
    *pstArch = UPDATE_TOOL_ARCH_S{};
    if (ulLen >= 2 && pucHead[0] == '#' && pucHead[1] == '!') return UPDATE_TOOL_SCRIPT;
    if (ulLen < 20 || std::memcmp(pucHead, kElfMagic, sizeof(kElfMagic)) != 0) return UPDATE_TOOL_UNKNOWN;
    const uint8_t ucClass = pucHead[4];
    const uint8_t ucData = pucHead[5];
    if ((ucClass != kClass32 && ucClass != kClass64) || (ucData != kDataLsb && ucData != kDataMsb)) {
        return UPDATE_TOOL_UNKNOWN;
    }
    const bool bMsb = ucData == kDataMsb;
    const uint16_t usType = static_cast<uint16_t>(ReadWord(pucHead + kOffType, 2, bMsb));
    if (usType != kTypeExec && usType != kTypeDyn) return UPDATE_TOOL_UNKNOWN;
    pstArch->ucClass = ucClass;
    pstArch->ucData = ucData;
    pstArch->usMachine = static_cast<uint16_t>(ReadWord(pucHead + kOffMachine, 2, bMsb));
    if (pstArch->usMachine == kMachineArm && ucClass == kClass32) {
        if (ulLen < kOffFlags32 + 4) return UPDATE_TOOL_UNKNOWN;
        pstArch->bHardFloat = (ReadWord(pucHead + kOffFlags32, 4, bMsb) & kArmFloatHard) != 0 ? 1 : 0;
    }
    return UPDATE_TOOL_ELF;
}

UPDATE_TOOL_KIND_E UPDATE_ReadToolArch(const char* pszPath, uint64_t ullOffset, uint64_t ullLength,
                                       UPDATE_TOOL_ARCH_S* pstArch) {
    *pstArch = UPDATE_TOOL_ARCH_S{};
    unsigned char aucHead[UPDATE_TOOL_ARCH_HEAD_LEN] = {};
    UniqueFd fd(::open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return UPDATE_TOOL_UNKNOWN;
    std::size_t ulWant = ullLength < sizeof(aucHead) ? static_cast<std::size_t>(ullLength) : sizeof(aucHead);
    std::size_t ulHave = 0;
    while (ulHave < ulWant) {
        ssize_t n = ::pread(fd.get(), aucHead + ulHave, ulWant - ulHave, static_cast<off_t>(ullOffset + ulHave));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ulHave += static_cast<std::size_t>(n);
    }
    return UPDATE_ParseToolArch(aucHead, ulHave, pstArch);
}

bool UPDATE_SelfToolArch(UPDATE_TOOL_ARCH_S* pstArch) {
    return UPDATE_ReadToolArch("/proc/self/exe", 0, UINT64_MAX, pstArch) == UPDATE_TOOL_ELF;
}

bool UPDATE_SameToolArch(const UPDATE_TOOL_ARCH_S& stA, const UPDATE_TOOL_ARCH_S& stB) {
    return stA.ucClass == stB.ucClass && stA.ucData == stB.ucData && stA.usMachine == stB.usMachine &&
           stA.bHardFloat == stB.bHardFloat;
}

std::string UPDATE_DescribeToolArch(const UPDATE_TOOL_ARCH_S& stArch) {
    char szText[96];
    const char* pszMachine = MachineName(stArch.usMachine);
    char szMachine[24];
    if (!pszMachine) {
        std::snprintf(szMachine, sizeof(szMachine), "machine %u", static_cast<unsigned>(stArch.usMachine));
        pszMachine = szMachine;
    }
    std::snprintf(szText, sizeof(szText), "ELF %s-bit %s, %s%s", stArch.ucClass == kClass64 ? "64" : "32",
                  stArch.ucData == kDataMsb ? "MSB" : "LSB", pszMachine,
                  stArch.usMachine == kMachineArm && stArch.ucClass == kClass32
                      ? (stArch.bHardFloat ? ", hard-float" : ", soft-float")
                      : "");
    for (const NamedArch& stNamed : kNamedArches) {
        if (UPDATE_SameToolArch(stNamed.stArch, stArch)) return std::string(stNamed.pszName) + " (" + szText + ")";
    }
    return szText;
}

bool UPDATE_NamedToolArch(const char* pszName, UPDATE_TOOL_ARCH_S* pstArch) {
    for (const NamedArch& stNamed : kNamedArches) {
        if (std::strcmp(stNamed.pszName, pszName) == 0) {
            *pstArch = stNamed.stArch;
            return true;
        }
    }
    return false;
}

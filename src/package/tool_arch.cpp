#include "package/tool_arch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/read_through.h"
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

// The header fields that place the program headers, by class.
struct ElfLayout {
    std::size_t ulHeadLen;     // e_ehsize
    std::size_t ulOffEntry;    // e_entry
    std::size_t ulOffPhoff;    // e_phoff
    std::size_t ulOffPhentsize;
    std::size_t ulOffPhnum;
    std::size_t ulWord;        // bytes of an address or offset
    std::size_t ulPhentSize;   // sizeof(ElfN_Phdr)
    std::size_t ulOffPOffset;  // p_offset within a program header
    std::size_t ulOffPFilesz;  // p_filesz within a program header
};
constexpr ElfLayout kElf32 = {52, 24, 28, 42, 44, 4, 32, 4, 16};
constexpr ElfLayout kElf64 = {64, 24, 32, 54, 56, 8, 56, 8, 32};
constexpr uint32_t kPtLoad = 1;
// Program headers read at a time.
constexpr std::size_t kPhdrBatch = 64;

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

uint64_t ReadWide(const unsigned char* p, std::size_t ulBytes, bool bMsb) {
    uint64_t ullValue = 0;
    for (std::size_t i = 0; i < ulBytes; ++i) {
        ullValue |= static_cast<uint64_t>(p[bMsb ? ulBytes - 1 - i : i]) << (8 * i);
    }
    return ullValue;
}

// A field of at most 4 bytes.
uint32_t ReadWord(const unsigned char* p, std::size_t ulBytes, bool bMsb) {
    return static_cast<uint32_t>(ReadWide(p, ulBytes, bMsb));
}

std::string EndsPast(const char* pszWhat, uint64_t ullEnd, uint64_t ullSize) {
    return std::string(pszWhat) + " end at byte " + std::to_string(ullEnd) + ", the file at " +
           std::to_string(ullSize);
}

// What keeps the ullSize bytes at ullBase of the file, whose first ulHave
// (up to 64) are in pucHead and read as an ELF executable, from being a
// whole one; "" when nothing does.
std::string ElfDamage(int iFd, uint64_t ullBase, uint64_t ullSize, const unsigned char* pucHead, std::size_t ulHave) {
    const ElfLayout& L = pucHead[4] == kClass64 ? kElf64 : kElf32;
    const bool bMsb = pucHead[5] == kDataMsb;
    if (ulHave < L.ulHeadLen) return EndsPast("its ELF header would", L.ulHeadLen, ullSize);
    if (ReadWide(pucHead + L.ulOffEntry, L.ulWord, bMsb) == 0) return "its entry point is 0";
    const uint64_t ullPhoff = ReadWide(pucHead + L.ulOffPhoff, L.ulWord, bMsb);
    const std::size_t ulPhentsize = ReadWord(pucHead + L.ulOffPhentsize, 2, bMsb);
    const std::size_t ulPhnum = ReadWord(pucHead + L.ulOffPhnum, 2, bMsb);
    if (ulPhnum == 0) return "it has no program headers";
    if (ulPhentsize != L.ulPhentSize) {
        return "its program headers are " + std::to_string(ulPhentsize) + " bytes each, not " +
               std::to_string(L.ulPhentSize);
    }
    const uint64_t ullTableLen = static_cast<uint64_t>(ulPhnum) * ulPhentsize;
    if (ullPhoff > ullSize || ullTableLen > ullSize - ullPhoff) {
        return EndsPast("its program headers", ullPhoff + ullTableLen, ullSize);
    }
    unsigned char aucBatch[kPhdrBatch * kElf64.ulPhentSize];
    std::size_t ulLoads = 0;
    for (std::size_t ulFirst = 0; ulFirst < ulPhnum; ulFirst += kPhdrBatch) {
        const std::size_t ulCount = ulPhnum - ulFirst < kPhdrBatch ? ulPhnum - ulFirst : kPhdrBatch;
        if (!PreadAll(iFd, aucBatch, ulCount * ulPhentsize, ullBase + ullPhoff + ulFirst * ulPhentsize)) {
            return "its program headers cannot be read";
        }
        for (std::size_t i = 0; i < ulCount; ++i) {
            const unsigned char* pucPhdr = aucBatch + i * ulPhentsize;
            if (ReadWord(pucPhdr, 4, bMsb) != kPtLoad) continue;
            ++ulLoads;
            const uint64_t ullOffset = ReadWide(pucPhdr + L.ulOffPOffset, L.ulWord, bMsb);
            const uint64_t ullFilesz = ReadWide(pucPhdr + L.ulOffPFilesz, L.ulWord, bMsb);
            if (ullOffset > ullSize || ullFilesz > ullSize - ullOffset) {
                // The sum of two 64-bit fields may not fit: say so rather
                // than print a wrapped number.
                return ullOffset > UINT64_MAX - ullFilesz ? "a segment ends past any file"
                                                          : EndsPast("its segments", ullOffset + ullFilesz, ullSize);
            }
        }
    }
    return ulLoads == 0 ? "it has no loadable segment" : "";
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
                                       UPDATE_TOOL_ARCH_S* pstArch, std::string* pDamage) {
    *pstArch = UPDATE_TOOL_ARCH_S{};
    if (pDamage) pDamage->clear();
    unsigned char aucHead[UPDATE_TOOL_ARCH_HEAD_LEN] = {};
    UniqueFd fd(::open(pszPath, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return UPDATE_TOOL_UNKNOWN;
    // The bytes that are there: the member's length, or less where the file
    // ends first.
    const uint64_t ullFileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t ullSize = ullOffset < ullFileSize ? ullFileSize - ullOffset : 0;
    if (ullLength < ullSize) ullSize = ullLength;
    std::size_t ulWant = ullSize < sizeof(aucHead) ? static_cast<std::size_t>(ullSize) : sizeof(aucHead);
    std::size_t ulHave = 0;
    while (ulHave < ulWant) {
        ssize_t n = ::pread(fd.get(), aucHead + ulHave, ulWant - ulHave, static_cast<off_t>(ullOffset + ulHave));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ulHave += static_cast<std::size_t>(n);
    }
    UPDATE_TOOL_KIND_E eKind = UPDATE_ParseToolArch(aucHead, ulHave, pstArch);
    if (eKind == UPDATE_TOOL_ELF && pDamage) *pDamage = ElfDamage(fd.get(), ullOffset, ullSize, aucHead, ulHave);
    return eKind;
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

// fwpack info and fwpack verify: what the update tool will read from a
// package, through the tool's own readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "common/unique_fd.h"
#include "fwpack.h"
#include "package/location.h"
#include "package/pack_digest.h"
#include "package/pack_format.h"
#include "package/tool_arch.h"

namespace {

// Threads that fold the payload CRC of a large package at once: a few, as
// the memory bandwidth soon limits them (FWPACK_CRC_THREADS overrides it).
unsigned CrcParts() {
    if (const char* pszParts = std::getenv("FWPACK_CRC_THREADS")) return static_cast<unsigned>(std::atoi(pszParts));
    return std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
}

struct Inspection {
    std::string path;
    uint64_t size = 0;
    std::size_t headBytes = 0;
    UPDATE_PACK_HEAD_S head{};
    UPDATE_VERSION_FIELDS_S fields{};
    bool crcField = false;
    uint32_t crcSum = 0;  // what the worker compares: 0 when the field is absent
    std::unique_ptr<UPDATE_FILE_TABLE_S> table;
    bool crcComputed = false;
    uint32_t crc = 0;
    std::vector<uint32_t> pastEnd;  // slots of members that run past the end of the file
    std::vector<uint32_t> inHead;   // slots of members that begin inside the header or the table
    std::set<std::pair<uint32_t, uint32_t>> overlaps;  // slot pairs of members that share bytes
    std::vector<uint32_t> unnamed;  // slots whose FileName has no NUL in its 128 bytes
};

// Reads what fwpack shows; false when the file cannot be opened at all.
bool Inspect(const std::string& path, Inspection* pIns) {
    pIns->path = path;
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "fwpack: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    pIns->size = static_cast<uint64_t>(st.st_size);
    ssize_t n = ::pread(fd.get(), &pIns->head, sizeof(pIns->head), 0);
    pIns->headBytes = n > 0 ? static_cast<std::size_t>(n) : 0;

    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    std::memcpy(szVersion, pIns->head.szVersionInfo, PACK_VERSION_INFO_LEN);
    UPDATE_SplitVersionInfo(szVersion, &pIns->fields);
    pIns->crcField = pIns->fields.ulFieldNum > 3;
    if (pIns->crcField) pIns->crcSum = UPDATE_ParseCrcSum(pIns->fields.szCrcSum);

    pIns->table = UPDATE_ReadPackHead(path.c_str());
    pIns->crcComputed = UPDATE_CountPackCrcSplit(fd.get(), CrcParts(), &pIns->crc) == 0;
    if (pIns->table) {
        for (uint32_t ulSlot = 0; ulSlot < pIns->table->astFile.size(); ++ulSlot) {
            const UPDATE_FILE_S& stFile = pIns->table->Slot(ulSlot);
            uint32_t ulOther = 0;
            switch (UPDATE_CheckMemberPlace(*pIns->table, ulSlot, pIns->size, &ulOther)) {
                case UPDATE_MEMBER_PAST_END: pIns->pastEnd.push_back(ulSlot); break;
                case UPDATE_MEMBER_IN_HEAD: pIns->inHead.push_back(ulSlot); break;
                case UPDATE_MEMBER_OVERLAP:
                    pIns->overlaps.emplace(std::min(ulSlot, ulOther), std::max(ulSlot, ulOther));
                    break;
                case UPDATE_MEMBER_OK: break;
            }
            if (!UPDATE_FileNameTerminated(stFile)) pIns->unnamed.push_back(ulSlot);
        }
    }
    return true;
}

bool CrcMatches(const Inspection& ins) { return ins.crcComputed && ins.crc == ins.crcSum; }

// What the update tool that the board's tool slot carries is built for, as
// the recorder's tool judges it before it runs it; "none" without one.
// *pDamage says what keeps an ELF one from being a whole executable.
std::string ToolArchText(const Inspection& ins, const FLASH_LAYOUT_S& stLayout, std::string* pDamage = nullptr) {
    const uint32_t ulSlot = UPDATE_ToolSlot(stLayout);
    if (!ins.table || ulSlot >= ins.table->astFile.size()) return "none";
    const UPDATE_FILE_S& stFile = ins.table->Slot(ulSlot);
    if (stFile.FileLength == 0) return "none";
    UPDATE_TOOL_ARCH_S stArch{};
    std::string damage;
    switch (UPDATE_ReadToolArch(ins.path.c_str(), stFile.FileOffset, stFile.FileLength, &stArch, &damage)) {
        case UPDATE_TOOL_ELF:
            if (pDamage) *pDamage = damage;
            return UPDATE_DescribeToolArch(stArch) + (damage.empty() ? "" : ", not a whole executable");
        case UPDATE_TOOL_SCRIPT: return "a \"#!\" script";
        default: return "not an ELF executable";
    }
}

}  // namespace

std::string FWPACK_Printable(const char* psz, std::size_t ulCap) {
    std::string out;
    for (std::size_t i = 0; i < ulCap && psz[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(psz[i]);
        if (std::isprint(c)) {
            out += static_cast<char>(c);
        } else {
            char szHex[8];
            std::snprintf(szHex, sizeof(szHex), "\\x%02X", c);
            out += szHex;
        }
    }
    return out;
}

namespace {

// "[--board ID] FILE", and for verify also "[--pubkey PUB.pem]".
bool ParseInspectArgs(const std::vector<std::string>& args, uint32_t* pulBoard, std::string* pPath,
                      std::string* pPubkey = nullptr) {
    std::size_t i = 0;
    for (; i + 2 < args.size(); i += 2) {  // an option, its value and at least FILE
        if (args[i] == "--board") {
            if (!FWPACK_ParseU32(args[i + 1], pulBoard)) return false;
        } else if (args[i] == "--pubkey" && pPubkey) {
            *pPubkey = args[i + 1];
        } else {
            return false;
        }
    }
    if (args.size() != i + 1) return false;
    *pPath = args[i];
    return true;
}

// A JSON string of the field's bytes up to its first NUL or ulCap bytes.
// Bytes outside printable ASCII are written as \u00XX (the byte as a Latin-1
// character), so that the output is valid JSON whatever the package holds.
std::string JsonText(const char* psz, std::size_t ulCap) {
    std::string out = "\"";
    for (std::size_t i = 0; i < ulCap && psz[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(psz[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char szEsc[8];
            std::snprintf(szEsc, sizeof(szEsc), "\\u%04X", static_cast<unsigned>(c));
            out += szEsc;
        }
    }
    return out + "\"";
}

std::string JsonText(const std::string& text) { return JsonText(text.c_str(), text.size()); }

const char* JsonBool(bool b) { return b ? "true" : "false"; }

void PrintDescriptorJson(const UPDATE_FILE_S& stFile, uint32_t ulSlot, const FLASH_LAYOUT_S& stLayout,
                         uint64_t ullSize, bool bLast) {
    std::string kinds;
    const std::string roles = FWPACK_SlotRoles(stLayout, ulSlot);
    for (std::size_t ulStart = 0; ulStart < roles.size();) {
        std::size_t ulComma = roles.find(',', ulStart);
        if (ulComma == std::string::npos) ulComma = roles.size();
        if (!kinds.empty()) kinds += ", ";
        kinds += JsonText(roles.substr(ulStart, ulComma - ulStart));
        ulStart = ulComma + 1;
    }
    const bool bPastEnd = UPDATE_CheckMember(stFile, ullSize) != UPDATE_MEMBER_OK;
    std::printf("    {\"slot\": %u, \"name\": %s, \"length\": %u, \"offset\": %u, \"flash_offset\": %u, "
                "\"reserved\": %u, \"kinds\": [%s], \"absent\": %s, \"past_end\": %s}%s\n",
                static_cast<unsigned>(ulSlot), JsonText(stFile.FileName, PACK_FILE_NAME_LEN).c_str(),
                static_cast<unsigned>(stFile.FileLength), static_cast<unsigned>(stFile.FileOffset),
                static_cast<unsigned>(stFile.FlashOffset), static_cast<unsigned>(stFile.ulReserved), kinds.c_str(),
                JsonBool(stFile.FileLength == 0), JsonBool(bPastEnd), bLast ? "" : ",");
}

// The readers print their log messages on standard output; while a JSON
// document is made they go to standard error.
class StdoutToStderr {
public:
    StdoutToStderr() {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        if (m_saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~StdoutToStderr() {
        std::fflush(stdout);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
        }
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int m_saved = -1;
};

int PrintInfoJson(const std::string& path, const FLASH_LAYOUT_S& stLayout, uint32_t ulBoard) {
    Inspection ins;
    {
        StdoutToStderr redirect;
        if (!Inspect(path, &ins)) return 1;
    }
    std::printf("{\n  \"file\": %s,\n  \"size\": %llu,\n  \"board\": %u,\n", JsonText(path).c_str(),
                static_cast<unsigned long long>(ins.size), static_cast<unsigned>(ulBoard));
    std::printf("  \"header\": {\n    \"version_text\": %s,\n    \"inner_version\": %s,\n"
                "    \"second_field\": %s,\n    \"public_version\": %s,\n",
                JsonText(ins.head.szVersionInfo, PACK_VERSION_INFO_LEN).c_str(),
                JsonText(ins.fields.szInnerVersion, sizeof(ins.fields.szInnerVersion)).c_str(),
                JsonText(ins.fields.szSecond, sizeof(ins.fields.szSecond)).c_str(),
                JsonText(ins.fields.szPubVersion, sizeof(ins.fields.szPubVersion)).c_str());
    if (ins.crcField) {
        std::printf("    \"crc_sum_text\": %s,\n", JsonText(ins.fields.szCrcSum, sizeof(ins.fields.szCrcSum)).c_str());
    } else {
        std::printf("    \"crc_sum_text\": null,\n");
    }
    std::printf("    \"crc_sum\": %u,\n    \"compatible\": %s,\n", static_cast<unsigned>(ins.crcSum),
                JsonText(ins.head.szCompatList, PACK_COMPAT_LIST_LEN).c_str());
    if (ins.headBytes >= PACK_FILE_TABLE_OFFSET) {
        std::printf("    \"count\": %u\n  },\n", static_cast<unsigned>(ins.head.ulFileNum));
    } else {
        std::printf("    \"count\": null\n  },\n");
    }
    if (!ins.table) {
        std::printf("  \"descriptors\": null,\n");
    } else {
        std::printf("  \"descriptors\": [\n");
        const uint32_t ulNum = static_cast<uint32_t>(ins.table->astFile.size());
        for (uint32_t ulSlot = 0; ulSlot < ulNum; ++ulSlot) {
            PrintDescriptorJson(ins.table->Slot(ulSlot), ulSlot, stLayout, ins.size, ulSlot + 1 == ulNum);
        }
        std::printf("  ],\n");
    }
    if (!ins.crcComputed) {
        std::printf("  \"payload_crc\": null,\n");
    } else {
        std::printf("  \"payload_crc\": %u,\n", static_cast<unsigned>(ins.crc));
    }
    std::printf("  \"crc_matches\": %s,\n", JsonBool(CrcMatches(ins)));
    std::printf("  \"update_tool\": %s,\n", JsonText(ToolArchText(ins, stLayout)).c_str());
    std::printf("  \"signature\": %s\n}\n", JsonText(FWPACK_SignSummary(ins.head, ins.headBytes)).c_str());
    return 0;
}

}  // namespace

int FWPACK_Info(const std::vector<std::string>& options) {
    // --json may stand anywhere among the options.
    bool bJson = false;
    std::vector<std::string> args;
    for (const std::string& option : options) {
        if (option == "--json") {
            bJson = true;
        } else {
            args.push_back(option);
        }
    }
    uint32_t ulBoard = 0;
    std::string path;
    if (!ParseInspectArgs(args, &ulBoard, &path)) {
        std::fprintf(stderr, "usage: fwpack info [--json] [--board ID] FILE\n");
        return 2;
    }
    FLASH_LAYOUT_S* pstLayout = FWPACK_BoardLayout(ulBoard);
    if (pstLayout == nullptr) return 2;
    if (bJson) return PrintInfoJson(path, *pstLayout, ulBoard);
    std::printf("reading %s as the update tool does:\n", path.c_str());
    Inspection ins;
    if (!Inspect(path, &ins)) return 1;

    std::printf("file:           %s, %llu bytes%s\n", path.c_str(), static_cast<unsigned long long>(ins.size),
                ins.size < PACK_HEAD_SIZE ? " (shorter than the 4096-byte header)" : "");
    std::printf("version text:   \"%s\"\n", FWPACK_Printable(ins.head.szVersionInfo, PACK_VERSION_INFO_LEN).c_str());
    std::printf("  inner version:  %s\n", ins.fields.szInnerVersion);
    std::printf("  second field:   %s\n", ins.fields.szSecond);
    std::printf("  public version: %s\n", ins.fields.szPubVersion);
    if (ins.crcField) {
        std::printf("  crcSum:         \"%s\" = %u (0x%08X)\n", ins.fields.szCrcSum, static_cast<unsigned>(ins.crcSum),
                    static_cast<unsigned>(ins.crcSum));
    } else {
        std::printf("  crcSum:         absent (%u fields); the tool compares with 0\n",
                    static_cast<unsigned>(ins.fields.ulFieldNum));
    }
    std::printf("compatible:     \"%s\"\n", FWPACK_Printable(ins.head.szCompatList, PACK_COMPAT_LIST_LEN).c_str());
    if (ins.headBytes >= PACK_FILE_TABLE_OFFSET) {
        std::printf("count word:     %u\n", static_cast<unsigned>(ins.head.ulFileNum));
    }
    if (!ins.table) {
        std::printf("descriptors:    the tool cannot read the table\n");
    } else {
        std::printf("descriptors:    %u in the file of %u counted; labels for board %u\n",
                    static_cast<unsigned>(ins.table->astFile.size()), static_cast<unsigned>(ins.table->ulFileNum),
                    static_cast<unsigned>(ulBoard));
        std::printf("  slot      length      offset  flashoffset    reserved  name / role\n");
        for (uint32_t ulSlot = 0; ulSlot < ins.table->astFile.size(); ++ulSlot) {
            const UPDATE_FILE_S& stFile = ins.table->Slot(ulSlot);
            std::string roles = FWPACK_SlotRoles(*pstLayout, ulSlot);
            std::string note;
            if (stFile.FileLength == 0) note = " (absent)";
            if (UPDATE_CheckMember(stFile, ins.size) != UPDATE_MEMBER_OK) note = " (runs past the end of the file)";
            std::printf("  %4u  %10u  %10u   0x%08X  %10u  %s%s%s%s\n", static_cast<unsigned>(ulSlot),
                        static_cast<unsigned>(stFile.FileLength), static_cast<unsigned>(stFile.FileOffset),
                        static_cast<unsigned>(stFile.FlashOffset), static_cast<unsigned>(stFile.ulReserved),
                        FWPACK_Printable(stFile.FileName, PACK_FILE_NAME_LEN).c_str(), roles.empty() ? "" : " [",
                        roles.c_str(), (roles.empty() ? note : "]" + note).c_str());
        }
    }
    std::printf("update tool:    %s\n", ToolArchText(ins, *pstLayout).c_str());
    std::printf("signature:      %s\n", FWPACK_SignSummary(ins.head, ins.headBytes).c_str());
    if (!ins.crcComputed) {
        std::printf("payload CRC:    cannot be computed\n");
    } else {
        std::printf("payload CRC:    %u (0x%08X) over %llu bytes: %s\n", static_cast<unsigned>(ins.crc),
                    static_cast<unsigned>(ins.crc),
                    static_cast<unsigned long long>(ins.size > PACK_HEAD_SIZE ? ins.size - PACK_HEAD_SIZE : 0),
                    CrcMatches(ins) ? "matches crcSum" : "does NOT match crcSum");
    }
    return 0;
}

int FWPACK_Verify(const std::vector<std::string>& args) {
    uint32_t ulBoard = 0;
    std::string path, pubkey;
    if (!ParseInspectArgs(args, &ulBoard, &path, &pubkey)) {
        std::fprintf(stderr, "usage: fwpack verify [--board ID] [--pubkey PUB.pem] FILE\n");
        return 2;
    }
    FLASH_LAYOUT_S* pstLayout = FWPACK_BoardLayout(ulBoard);
    if (pstLayout == nullptr) return 2;
    Inspection ins;
    {
        // The table reader's log lines are no verdict: standard error.
        StdoutToStderr redirect;
        if (!Inspect(path, &ins)) return 1;
    }
    std::string toolDamage;
    std::printf("%s: update tool %s\n", path.c_str(), ToolArchText(ins, *pstLayout, &toolDamage).c_str());
    std::vector<std::string> problems;
    if (!toolDamage.empty()) problems.push_back("the update tool is not a whole executable: " + toolDamage);
    if (!pubkey.empty()) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        std::string problem;
        if (!fd) {
            problems.push_back(std::string("cannot open the package: ") + std::strerror(errno));
        } else if (!FWPACK_CheckSign(fd.get(), ins.head, ins.headBytes, pubkey, &problem)) {
            problems.push_back(problem);
        }
    }
    if (!ins.table) problems.push_back("the descriptor table cannot be read");
    bool bBoardNamed = std::find(args.begin(), args.end(), "--board") != args.end();
    if (ins.table && bBoardNamed) {
        for (const std::string& problem : FWPACK_MapFitProblems(*ins.table, *pstLayout)) problems.push_back(problem);
    }
    if (!ins.crcComputed) {
        problems.push_back("the payload CRC cannot be computed");
    } else if (!CrcMatches(ins)) {
        char szText[96];
        std::snprintf(szText, sizeof(szText), "payload CRC %u does not match crcSum %u", static_cast<unsigned>(ins.crc),
                      static_cast<unsigned>(ins.crcSum));
        problems.push_back(szText);
    }
    constexpr std::size_t kShownSlots = 8;
    for (std::size_t i = 0; i < ins.pastEnd.size() && i < kShownSlots; ++i) {
        problems.push_back("the member at slot " + std::to_string(ins.pastEnd[i]) + " runs past the end of the file");
    }
    if (ins.pastEnd.size() > kShownSlots) {
        problems.push_back("and " + std::to_string(ins.pastEnd.size() - kShownSlots) + " more such descriptors");
    }
    for (std::size_t i = 0; i < ins.inHead.size() && i < kShownSlots; ++i) {
        problems.push_back("the member at slot " + std::to_string(ins.inHead[i]) +
                           " begins inside the header or the descriptor table");
    }
    if (ins.inHead.size() > kShownSlots) {
        problems.push_back("and " + std::to_string(ins.inHead.size() - kShownSlots) + " more such descriptors");
    }
    std::size_t ulShownPairs = 0;
    for (const auto& [ulFirst, ulSecond] : ins.overlaps) {
        if (ulShownPairs++ == kShownSlots) {
            problems.push_back("and " + std::to_string(ins.overlaps.size() - kShownSlots) + " more such pairs");
            break;
        }
        problems.push_back("the members at slots " + std::to_string(ulFirst) + " and " + std::to_string(ulSecond) +
                           " overlap");
    }
    for (std::size_t i = 0; i < ins.unnamed.size() && i < kShownSlots; ++i) {
        problems.push_back("the name at slot " + std::to_string(ins.unnamed[i]) + " is not terminated in its " +
                           std::to_string(PACK_FILE_NAME_LEN) + " bytes");
    }
    if (ins.unnamed.size() > kShownSlots) {
        problems.push_back("and " + std::to_string(ins.unnamed.size() - kShownSlots) + " more such names");
    }
    if (problems.empty()) {
        std::printf("%s: OK\n", path.c_str());
        return 0;
    }
    for (const std::string& problem : problems) std::printf("%s: %s\n", path.c_str(), problem.c_str());
    return 1;
}

int FWPACK_Locate(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: fwpack locate PATH...\n");
        return 2;
    }
    for (const std::string& path : args) {
        // The checks log as they would on the device; the summary follows.
        int iMem = UPDATE_IsInMemFs(path.c_str());
        int iRelocate = UPDATE_NeedRelocate(path.c_str());
        char szDir[512] = {};
        int iDir = UPDATE_GetPackDir(path.c_str(), szDir, sizeof(szDir));
        std::printf("%s: memory fs %d, relocate %d, directory %s\n", path.c_str(), iMem, iRelocate,
                    iDir == 0 ? szDir : "(none)");
    }
    return 0;
}

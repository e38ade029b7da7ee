// fwpack create: lays the members out at the board's slots, streams them
// after the header and writes the payload CRC into the version text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>

#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "board/kind_parts.h"
#include "fwpack.h"
#include "package/crc32.h"
#include "package/pack_format.h"
#include "package/tool_arch.h"

bool FWPACK_WriteAll(int iFd, const void* pData, std::size_t ulLen) {
    const auto* puc = static_cast<const uint8_t*>(pData);
    while (ulLen > 0) {
        ssize_t n = ::write(iFd, puc, ulLen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        puc += n;
        ulLen -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Highest slot a package may use; far beyond any board's slots.
constexpr uint32_t kMaxSlot = 63;
constexpr int kMaxDescDepth = 4;

struct Member {
    std::string file;
    std::string label;  // the kind word or "slotN", for messages
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct DescSet {
    uint32_t slot;
    std::string field;
    uint32_t value;
};

struct Options {
    std::string out;
    uint32_t board = 0;
    std::string inner, second, pub, compat;
    std::map<uint32_t, Member> members;  // by slot
    bool hasCount = false;
    uint32_t count = 0;
    bool hasCrcText = false;
    std::string crcText;
    bool badCrc = false;
    std::vector<uint32_t> pastEnd;
    std::vector<DescSet> sets;
    bool hasTruncate = false;
    uint32_t truncate = 0;
    std::string signKey;  // private key that signs the finished package
    std::string toolArch = UPDATE_BOARD_CPU;  // the CPU the packaged update tool must be built for
    bool anyTool = false;                     // test packages: any file as the update tool
    std::vector<std::pair<std::string, std::string>> images;  // kind word, file; resolved once the board is known
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "fwpack: %s\n", message.c_str());
    return 2;
}

// Lines of a description file, each "option value" or "option", become
// "--option" ["value"]; blank lines and lines starting with # are skipped.
bool ExpandDescription(const std::string& path, std::vector<std::string>* pArgs, int iDepth, std::string* pError) {
    if (iDepth > kMaxDescDepth) {
        *pError = "description files nest too deep at " + path;
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *pError = "cannot read description file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#') continue;
        std::size_t end = line.find_last_not_of(" \t\r");
        line = line.substr(begin, end - begin + 1);
        std::size_t gap = line.find_first_of(" \t");
        std::string name = line.substr(0, gap);
        std::string value;
        if (gap != std::string::npos) value = line.substr(line.find_first_not_of(" \t", gap));
        if (name == "desc") {
            if (!ExpandDescription(value, pArgs, iDepth + 1, pError)) return false;
            continue;
        }
        pArgs->push_back("--" + name);
        if (gap != std::string::npos) pArgs->push_back(value);
    }
    return true;
}

bool SplitAt(const std::string& text, char sep, std::string* pLeft, std::string* pRight) {
    std::size_t at = text.find(sep);
    if (at == std::string::npos || at == 0) return false;
    *pLeft = text.substr(0, at);
    *pRight = text.substr(at + 1);
    return true;
}

bool ParseSlot(const std::string& text, uint32_t* pulSlot) {
    return FWPACK_ParseU32(text, pulSlot) && *pulSlot <= kMaxSlot;
}

int ParseOptions(const std::vector<std::string>& rawArgs, Options* pOpt) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < rawArgs.size(); ++i) {
        if (rawArgs[i] == "--desc" && i + 1 < rawArgs.size()) {
            std::string error;
            if (!ExpandDescription(rawArgs[++i], &args, 1, &error)) return Fail(error);
        } else {
            args.push_back(rawArgs[i]);
        }
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        auto value = [&](std::string* pOut) {
            if (i + 1 >= args.size()) return false;
            *pOut = args[++i];
            return true;
        };
        std::string v;
        if (opt == "--bad-crc") {
            pOpt->badCrc = true;
            continue;
        }
        if (opt == "--any-tool") {
            pOpt->anyTool = true;
            continue;
        }
        if (opt.rfind("--", 0) != 0 && opt != "-o") return Fail("unexpected word '" + opt + "'");
        if (!value(&v)) return Fail("option " + opt + " needs a value");

        if (opt == "-o" || opt == "--out") {
            pOpt->out = v;
        } else if (opt == "--board") {
            if (!FWPACK_ParseU32(v, &pOpt->board)) return Fail("bad board id '" + v + "'");
        } else if (opt == "--inner") {
            pOpt->inner = v;
        } else if (opt == "--second") {
            pOpt->second = v;
        } else if (opt == "--pub") {
            pOpt->pub = v;
        } else if (opt == "--compat") {
            pOpt->compat = v;
        } else if (opt == "--image") {
            std::string kind, file;
            if (!SplitAt(v, '=', &kind, &file) || file.empty()) return Fail("--image wants KIND=FILE, not '" + v + "'");
            pOpt->images.emplace_back(kind, file);
        } else if (opt == "--slot") {
            std::string slot, file;
            uint32_t ulSlot = 0;
            if (!SplitAt(v, '=', &slot, &file) || file.empty() || !ParseSlot(slot, &ulSlot)) {
                return Fail("--slot wants N=FILE with N up to " + std::to_string(kMaxSlot) + ", not '" + v + "'");
            }
            pOpt->images.emplace_back("slot" + std::to_string(ulSlot), file);
        } else if (opt == "--count") {
            if (!FWPACK_ParseU32(v, &pOpt->count)) return Fail("bad count '" + v + "'");
            pOpt->hasCount = true;
        } else if (opt == "--crc-text") {
            pOpt->crcText = v;
            pOpt->hasCrcText = true;
        } else if (opt == "--past-end") {
            uint32_t ulSlot = 0;
            if (!ParseSlot(v, &ulSlot)) return Fail("bad slot '" + v + "'");
            pOpt->pastEnd.push_back(ulSlot);
        } else if (opt == "--set") {
            std::string target, number, slot, field;
            DescSet stSet{};
            if (!SplitAt(v, '=', &target, &number) || !SplitAt(target, '.', &slot, &field) ||
                !ParseSlot(slot, &stSet.slot) || !FWPACK_ParseU32(number, &stSet.value) ||
                (field != "length" && field != "offset" && field != "flash" && field != "reserved")) {
                return Fail("--set wants SLOT.FIELD=VALUE with FIELD length, offset, flash or reserved, not '" + v +
                            "'");
            }
            stSet.field = field;
            pOpt->sets.push_back(stSet);
        } else if (opt == "--tool-arch") {
            UPDATE_TOOL_ARCH_S stArch{};
            if (!UPDATE_NamedToolArch(v.c_str(), &stArch)) {
                return Fail("unknown --tool-arch '" + v + "' (armhf, armel, arm64, amd64, i386)");
            }
            pOpt->toolArch = v;
        } else if (opt == "--sign-key") {
            pOpt->signKey = v;
        } else if (opt == "--truncate") {
            if (!FWPACK_ParseU32(v, &pOpt->truncate)) return Fail("bad size '" + v + "'");
            pOpt->hasTruncate = true;
        } else {
            return Fail("unknown option " + opt);
        }
    }
    if (pOpt->out.empty()) return Fail("create needs -o FILE");
    return 0;
}

// Places the images at their slots for the board.
int PlaceMembers(const FLASH_LAYOUT_S& stLayout, Options* pOpt) {
    for (const auto& [kind, file] : pOpt->images) {
        uint32_t ulSlot = 0;
        if (kind.rfind("slot", 0) == 0) {
            ParseSlot(kind.substr(4), &ulSlot);
        } else {
            const UPDATE_KIND_S* pstKind = FWPACK_FindKind(kind);
            if (!pstKind) return Fail("unknown image kind '" + kind + "'");
            std::string reason;
            if (FWPACK_KindSlot(stLayout, *pstKind, &ulSlot, &reason) != 0) {
                return Fail("board " + std::to_string(pOpt->board) + " cannot take a " + kind + " image: " + reason);
            }
            if ((stLayout.ulSupportMask & pstKind->usKind) == 0) {
                std::fprintf(stderr, "fwpack: warning: board %u does not accept kind %s (mask 0x%X); placed at slot %u\n",
                             static_cast<unsigned>(pOpt->board), kind.c_str(),
                             static_cast<unsigned>(stLayout.ulSupportMask), static_cast<unsigned>(ulSlot));
            }
        }
        auto [it, inserted] = pOpt->members.emplace(ulSlot, Member{file, kind, 0});
        if (!inserted) {
            return Fail(kind + " and " + it->second.label + " both want slot " + std::to_string(ulSlot));
        }
        struct stat st {};
        errno = 0;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Fail("cannot use " + file + " as the " + kind + " image: " +
                        (errno ? std::strerror(errno) : "not a regular file"));
        }
        it->second.size = static_cast<uint64_t>(st.st_size);
        it->second.dev = st.st_dev;
        it->second.ino = st.st_ino;
    }
    return 0;
}

// The update tool in the package is an executable for the CPU it is meant
// for: a recorder that runs a tool it cannot execute fails at the relaunch.
int CheckToolMember(const FLASH_LAYOUT_S& stLayout, const Options& opt) {
    auto it = opt.members.find(UPDATE_ToolSlot(stLayout));
    if (it == opt.members.end() || opt.anyTool) return 0;
    const char* pszAny = std::getenv("FWPACK_ANY_TOOL");
    if (pszAny && std::strcmp(pszAny, "1") == 0) return 0;
    UPDATE_TOOL_ARCH_S stWant{};
    UPDATE_NamedToolArch(opt.toolArch.c_str(), &stWant);
    UPDATE_TOOL_ARCH_S stHave{};
    std::string damage;
    UPDATE_TOOL_KIND_E eKind = UPDATE_ReadToolArch(it->second.file.c_str(), 0, UINT64_MAX, &stHave, &damage);
    if (eKind == UPDATE_TOOL_ELF && UPDATE_SameToolArch(stHave, stWant)) {
        if (damage.empty()) return 0;
        return Fail("the " + it->second.label + " image " + it->second.file + " is not a whole executable (" + damage +
                    "): a cut or broken copy of the tool");
    }
    const std::string have = eKind == UPDATE_TOOL_ELF ? UPDATE_DescribeToolArch(stHave) : "no ELF executable";
    return Fail("the " + it->second.label + " image " + it->second.file + " is " + have +
                "; the packaged tool must run on " + UPDATE_DescribeToolArch(stWant) +
                " (--tool-arch names another CPU; --any-tool packs any file, for test packages)");
}

// The list as the tool reads it: at most 64 names of at most 19 characters.
void WarnCompat(const std::string& list) {
    std::size_t start = 0;
    unsigned uIndex = 0;
    for (;;) {
        std::size_t stop = list.find(PACK_FIELD_SEP, start);
        std::string name = list.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        if (uIndex == PACK_COMPAT_MAX_NAMES) {
            std::fprintf(stderr, "fwpack: warning: the tool reads only the first %u compatible names; '%s' and "
                                 "later are ignored\n",
                         PACK_COMPAT_MAX_NAMES, name.c_str());
            return;
        }
        if (name.empty() && !list.empty()) {
            std::fprintf(stderr, "fwpack: warning: compatible name %u is empty (a doubled or trailing '$')\n",
                         uIndex + 1);
        }
        if (name.size() > PACK_COMPAT_NAME_LEN) {
            std::fprintf(stderr, "fwpack: warning: compatible name '%s' counts with its first %u characters only\n",
                         name.c_str(), PACK_COMPAT_NAME_LEN);
        }
        if (stop == std::string::npos) return;
        start = stop + 1;
        ++uIndex;
    }
}

// True when the output path names one of the input files.
bool OutputIsInput(const Options& opt) {
    struct stat st {};
    if (::stat(opt.out.c_str(), &st) != 0) return false;
    for (const auto& entry : opt.members) {
        if (entry.second.dev == st.st_dev && entry.second.ino == st.st_ino) return true;
    }
    return false;
}

bool CheckText(const std::string& name, const std::string& text, std::size_t ulWidth, std::string* pError) {
    if (text.find(PACK_FIELD_SEP) != std::string::npos) {
        *pError = name + " may not contain '$'";
        return false;
    }
    if (text.size() > ulWidth) {
        *pError = name + " is longer than its " + std::to_string(ulWidth) + " characters";
        return false;
    }
    return true;
}

// Streams the member through the buffer into the package, advancing the CRC.
bool StreamMember(const Member& stMember, int iOutFd, uint8_t* pucBuf, uint32_t* pulCrc, std::string* pError) {
    UniqueFd inFd(::open(stMember.file.c_str(), O_RDONLY));
    if (!inFd) {
        *pError = "cannot open " + stMember.file + ": " + std::strerror(errno);
        return false;
    }
    uint64_t ullLeft = stMember.size;
    while (ullLeft > 0) {
        ssize_t n = ::read(inFd.get(), pucBuf, static_cast<std::size_t>(std::min<uint64_t>(ullLeft, PACK_IO_BUF_SIZE)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *pError = "cannot read " + stMember.file + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        *pulCrc = UPDATE_CrcCalc(pucBuf, static_cast<uint32_t>(n), *pulCrc);
        if (!FWPACK_WriteAll(iOutFd, pucBuf, static_cast<std::size_t>(n))) {
            *pError = std::string("cannot write the package: ") + std::strerror(errno);
            return false;
        }
        ullLeft -= static_cast<uint64_t>(n);
    }
    uint8_t ucMore = 0;
    if (ullLeft != 0 || ::read(inFd.get(), &ucMore, 1) != 0) {
        *pError = stMember.file + " changed size while it was packed";
        return false;
    }
    return true;
}

// The header's texts fit their fields; a signed package's key loads.
int CheckHeaderOptions(const Options& opt, PackKey* pSignKey) {
    std::string error;
    if (!CheckText("--inner", opt.inner, PACK_INNER_VERSION_LEN, &error) ||
        !CheckText("--second", opt.second, PACK_SECOND_FIELD_LEN, &error) ||
        !CheckText("--pub", opt.pub, PACK_PUB_VERSION_LEN, &error) ||
        (opt.hasCrcText && !CheckText("--crc-text", opt.crcText, PACK_CRC_SUM_LEN, &error))) {
        return Fail(error);
    }
    if (opt.compat.size() >= PACK_COMPAT_LIST_LEN) {
        return Fail("--compat is longer than " + std::to_string(PACK_COMPAT_LIST_LEN - 1) + " characters");
    }
    WarnCompat(opt.compat);
    if (!opt.signKey.empty()) {
        if (opt.compat.size() > PACK_SIGN_COMPAT_MAX) {
            return Fail("--compat of a signed package is at most " + std::to_string(PACK_SIGN_COMPAT_MAX) +
                        " characters (the signature follows it)");
        }
        if (FWPACK_LoadSignKey(opt.signKey, pSignKey, &error) != 0) return Fail(error);
    }
    return 0;
}

// Descriptors: every slot the tool reads for this board, and every slot used.
uint32_t DescriptorCount(const FLASH_LAYOUT_S& stLayout, const Options& opt) {
    uint32_t ulDescNum = 0;
    for (uint32_t ulSlot : FWPACK_BoardSlots(stLayout)) ulDescNum = std::max(ulDescNum, ulSlot + 1);
    for (const auto& entry : opt.members) ulDescNum = std::max(ulDescNum, entry.first + 1);
    for (uint32_t ulSlot : opt.pastEnd) ulDescNum = std::max(ulDescNum, ulSlot + 1);
    for (const DescSet& stSet : opt.sets) ulDescNum = std::max(ulDescNum, stSet.slot + 1);
    return ulDescNum;
}

// The members' descriptors, one after the other from *pullEnd (the payload's
// start), which ends past the last member; on NOR the partition's flash offset.
int DescribeMembers(const FLASH_LAYOUT_S& stLayout, const Options& opt, std::vector<UPDATE_FILE_S>* pDesc,
                    uint64_t* pullEnd) {
    for (const auto& [ulSlot, stMember] : opt.members) {
        UPDATE_FILE_S& stDesc = (*pDesc)[ulSlot];
        std::string name = stMember.file.substr(stMember.file.find_last_of('/') + 1);
        name.resize(std::min<std::size_t>(name.size(), PACK_FILE_NAME_LEN - 1));
        std::memcpy(stDesc.FileName, name.data(), name.size());
        if (*pullEnd + stMember.size > UINT32_MAX) return Fail("the package would pass 4 GiB");
        stDesc.FileOffset = static_cast<uint32_t>(*pullEnd);
        stDesc.FileLength = static_cast<uint32_t>(stMember.size);
        *pullEnd += stMember.size;

        const UPDATE_KIND_S* pstKind = FWPACK_FindKind(stMember.label);
        const FLASH_KIND_PART_S* pstKindPart = pstKind ? FLASH_FindKindPart(pstKind->usKind) : nullptr;
        if (stLayout.ulFlashType == FLASH_TYPE_NOR && pstKindPart) {
            const FLASH_CHIP_PART_S& stPart = stLayout.pstChipMap[pstKindPart->eMapPos];
            if (stPart.ulSize == 0) {
                std::fprintf(stderr, "fwpack: warning: board %u's flash map has no %s partition; flash offset 0\n",
                             static_cast<unsigned>(opt.board), stMember.label.c_str());
            }
            stDesc.FlashOffset = stPart.ulOffset;
        }
    }
    return 0;
}

// Deliberate breakage, for packages that test the tool.
int BreakDescriptors(const Options& opt, uint64_t ullEnd, std::vector<UPDATE_FILE_S>* pDesc) {
    for (uint32_t ulSlot : opt.pastEnd) {
        UPDATE_FILE_S& stDesc = (*pDesc)[ulSlot];
        if (stDesc.FileLength == 0) stDesc.FileOffset = static_cast<uint32_t>(ullEnd);
        uint64_t ullLength = ullEnd - stDesc.FileOffset + PACK_HEAD_SIZE;
        if (ullLength > UINT32_MAX) return Fail("--past-end cannot reach past a package this large");
        stDesc.FileLength = static_cast<uint32_t>(ullLength);
    }
    for (const DescSet& stSet : opt.sets) {
        UPDATE_FILE_S& stDesc = (*pDesc)[stSet.slot];
        if (stSet.field == "length") stDesc.FileLength = stSet.value;
        if (stSet.field == "offset") stDesc.FileOffset = stSet.value;
        if (stSet.field == "flash") stDesc.FlashOffset = stSet.value;
        if (stSet.field == "reserved") stDesc.ulReserved = stSet.value;
    }
    return 0;
}

// Writes the header, the table and the members to opt.out; the header's
// version text carries the payload CRC (*pulCrc) and *pCrcText says how.
int WritePackage(const Options& opt, const std::vector<UPDATE_FILE_S>& astDesc, uint32_t ulDescNum,
                 UPDATE_PACK_HEAD_S* pstHead, uint32_t* pulCrc, std::string* pCrcText) {
    // The header, and the part of the table that reaches into the payload.
    UPDATE_PACK_HEAD_S& stHead = *pstHead;
    std::memset(&stHead, 0, sizeof(stHead));
    std::memcpy(stHead.szCompatList, opt.compat.data(), opt.compat.size());
    stHead.ulFileNum = opt.hasCount ? opt.count : ulDescNum;
    std::vector<uint8_t> tableBytes(astDesc.size() * sizeof(UPDATE_FILE_S));
    if (!tableBytes.empty()) std::memcpy(tableBytes.data(), astDesc.data(), tableBytes.size());
    const std::size_t ulInHead = std::min<std::size_t>(tableBytes.size(), PACK_HEAD_SIZE - PACK_FILE_TABLE_OFFSET);
    std::memcpy(reinterpret_cast<uint8_t*>(&stHead) + PACK_FILE_TABLE_OFFSET, tableBytes.data(), ulInHead);

    UniqueFd outFd(::open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!outFd) return Fail("cannot create " + opt.out + ": " + std::strerror(errno));
    PageBuffer buffer(PACK_IO_BUF_SIZE);
    if (!buffer) return Fail("out of memory");

    // The header goes first as a place holder: its version text carries the
    // CRC, known only once the payload is written.
    if (!FWPACK_WriteAll(outFd.get(), &stHead, sizeof(stHead))) return Fail("cannot write " + opt.out);
    uint32_t ulCrc = 0xFFFFFFFFu;
    if (tableBytes.size() > ulInHead) {
        const uint8_t* pucRest = tableBytes.data() + ulInHead;
        const std::size_t ulRest = tableBytes.size() - ulInHead;
        ulCrc = UPDATE_CrcCalc(pucRest, static_cast<uint32_t>(ulRest), ulCrc);
        if (!FWPACK_WriteAll(outFd.get(), pucRest, ulRest)) return Fail("cannot write " + opt.out);
    }
    std::string error;
    for (const auto& entry : opt.members) {
        if (!StreamMember(entry.second, outFd.get(), buffer.data(), &ulCrc, &error)) return Fail(error);
    }

    const uint32_t ulWritten = opt.badCrc ? ulCrc + 1 : ulCrc;
    const std::string crcText = opt.hasCrcText ? opt.crcText : std::to_string(ulWritten);
    const std::string version = opt.inner + PACK_FIELD_SEP + opt.second + PACK_FIELD_SEP + opt.pub +
                                PACK_FIELD_SEP + crcText;
    if (version.size() >= PACK_VERSION_INFO_LEN) {
        return Fail("the version text is longer than " + std::to_string(PACK_VERSION_INFO_LEN - 1) + " characters");
    }
    std::memcpy(stHead.szVersionInfo, version.data(), version.size());
    if (::pwrite(outFd.get(), &stHead, sizeof(stHead), 0) != static_cast<ssize_t>(sizeof(stHead))) {
        return Fail("cannot write the header of " + opt.out);
    }
    if (opt.hasTruncate && ::ftruncate(outFd.get(), static_cast<off_t>(opt.truncate)) != 0) {
        return Fail("cannot truncate " + opt.out + ": " + std::strerror(errno));
    }
    if (outFd.close() != 0) return Fail("cannot write " + opt.out + ": " + std::strerror(errno));
    *pulCrc = ulCrc;
    *pCrcText = crcText;
    return 0;
}

}  // namespace

int FWPACK_Create(const std::vector<std::string>& args) {
    Options opt;
    if (int iRet = ParseOptions(args, &opt); iRet != 0) return iRet;

    FLASH_LAYOUT_S* pstLayout = FWPACK_BoardLayout(opt.board);
    if (pstLayout == nullptr) return 2;
    if (int iRet = PlaceMembers(*pstLayout, &opt); iRet != 0) return iRet;
    if (int iRet = CheckToolMember(*pstLayout, opt); iRet != 0) return iRet;
    PackKey signKey;
    if (int iRet = CheckHeaderOptions(opt, &signKey); iRet != 0) return iRet;
    if (OutputIsInput(opt)) return Fail("the package " + opt.out + " would overwrite one of its images");

    const uint32_t ulDescNum = DescriptorCount(*pstLayout, opt);
    std::vector<UPDATE_FILE_S> astDesc(ulDescNum);
    uint64_t ullEnd = std::max<uint64_t>(PACK_HEAD_SIZE, UPDATE_FileDescOffset(ulDescNum));
    if (int iRet = DescribeMembers(*pstLayout, opt, &astDesc, &ullEnd); iRet != 0) return iRet;
    if (int iRet = BreakDescriptors(opt, ullEnd, &astDesc); iRet != 0) return iRet;

    UPDATE_PACK_HEAD_S stHead;
    uint32_t ulCrc = 0;
    std::string crcText;
    if (int iRet = WritePackage(opt, astDesc, ulDescNum, &stHead, &ulCrc, &crcText); iRet != 0) return iRet;
    std::string error;
    if (!opt.signKey.empty() && FWPACK_SignFile(opt.out, signKey, &error) != 0) return Fail(error);

    std::printf("%s: board %u, %u descriptors (count word %u), %u members, %llu bytes, payload CRC %u (0x%08X)\n",
                opt.out.c_str(), static_cast<unsigned>(opt.board), static_cast<unsigned>(ulDescNum),
                static_cast<unsigned>(stHead.ulFileNum), static_cast<unsigned>(opt.members.size()),
                static_cast<unsigned long long>(opt.hasTruncate ? opt.truncate : ullEnd),
                static_cast<unsigned>(ulCrc), static_cast<unsigned>(ulCrc));
    if (crcText != std::to_string(ulCrc)) std::printf("crcSum written as \"%s\" (deliberately wrong)\n", crcText.c_str());
    if (!opt.signKey.empty()) std::printf("signed by key %s\n", signKey.IdText().c_str());
    return 0;
}

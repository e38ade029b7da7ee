// fwpack extract: every member of a package, or the named kinds, into a file
// of its own named after the kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "fwpack.h"
#include "package/pack_format.h"

namespace {

const char kExtractUsage[] = "usage: fwpack extract [--board ID] FILE [-o DIR] [KIND...]\n";

struct ExtractArgs {
    uint32_t board = 0;
    std::string file;
    std::string dir = ".";
    std::vector<std::string> kinds;
};

// What to write: a kind's member and the file it goes to.
struct Target {
    std::string name;  // the kind word, or "slotN" for a member no kind names
    uint32_t slot;
};

int ParseExtractArgs(const std::vector<std::string>& args, ExtractArgs* pArgs) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || arg == "--board") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "fwpack: option %s needs a value\n", arg.c_str());
                return 2;
            }
            const std::string& value = args[++i];
            if (arg == "-o") {
                pArgs->dir = value;
            } else if (!FWPACK_ParseU32(value, &pArgs->board)) {
                std::fprintf(stderr, "fwpack: bad board id '%s'\n", value.c_str());
                return 2;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "fwpack: unknown option '%s'\n", arg.c_str());
            return 2;
        } else if (pArgs->file.empty()) {
            pArgs->file = arg;
        } else {
            pArgs->kinds.push_back(arg);
        }
    }
    if (pArgs->file.empty()) {
        std::fputs(kExtractUsage, stderr);
        return 2;
    }
    return 0;
}

// The members to write, in the order of the kinds table: the named kinds, or
// every present member (members at slots no kind names become "slotN").
int CollectTargets(const FLASH_LAYOUT_S& stLayout, const UPDATE_FILE_TABLE_S& stTable, const ExtractArgs& args,
                   std::vector<Target>* pTargets) {
    for (const std::string& word : args.kinds) {
        const UPDATE_KIND_S* pstKind = FWPACK_FindKind(word);
        if (!pstKind) {
            std::fprintf(stderr, "fwpack: unknown kind '%s'\n", word.c_str());
            return 2;
        }
        uint32_t ulSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, *pstKind, &ulSlot, &reason) != 0) {
            std::fprintf(stderr, "fwpack: %s on board %u: %s\n", word.c_str(), static_cast<unsigned>(args.board),
                         reason.c_str());
            return 1;
        }
        if (stTable.Slot(ulSlot).FileLength == 0) {
            std::fprintf(stderr, "fwpack: the package carries no %s (slot %u is empty)\n", word.c_str(),
                         static_cast<unsigned>(ulSlot));
            return 1;
        }
        pTargets->push_back({pstKind->pszName, ulSlot});
    }
    if (!args.kinds.empty()) return 0;

    std::vector<bool> abNamed(stTable.astFile.size(), false);
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        uint32_t ulSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, stKind, &ulSlot, &reason) != 0) continue;
        if (ulSlot < abNamed.size()) abNamed[ulSlot] = true;
        if (stTable.Slot(ulSlot).FileLength != 0) pTargets->push_back({stKind.pszName, ulSlot});
    }
    for (uint32_t ulSlot = 0; ulSlot < stTable.astFile.size(); ++ulSlot) {
        if (!abNamed[ulSlot] && stTable.Slot(ulSlot).FileLength != 0) {
            pTargets->push_back({"slot" + std::to_string(ulSlot), ulSlot});
        }
    }
    return 0;
}

// A file name that stays inside the output directory: one path component,
// not "." or "..".
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Copies the member into path (never through a symbolic link). The bytes
// written, or -1 after a message.
int64_t CopyMember(int iPackFd, const UPDATE_FILE_S& stFile, const std::string& path, mode_t mode,
                   PageBuffer* pBuffer) {
    UniqueFd outFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    if (!outFd) {
        std::fprintf(stderr, "fwpack: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    uint64_t ullDone = 0;
    while (ullDone < stFile.FileLength) {
        const std::size_t ulWant = static_cast<std::size_t>(std::min<uint64_t>(stFile.FileLength - ullDone,
                                                                               pBuffer->size()));
        ssize_t n = ::pread(iPackFd, pBuffer->data(), ulWant, static_cast<off_t>(stFile.FileOffset + ullDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "fwpack: cannot read the package: %s\n", std::strerror(errno));
            return -1;
        }
        if (n == 0) break;  // the member runs past the end of the file
        if (!FWPACK_WriteAll(outFd.get(), pBuffer->data(), static_cast<std::size_t>(n))) {
            std::fprintf(stderr, "fwpack: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
        ullDone += static_cast<uint64_t>(n);
    }
    if (outFd.close() != 0) {
        std::fprintf(stderr, "fwpack: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return static_cast<int64_t>(ullDone);
}

}  // namespace

int FWPACK_Extract(const std::vector<std::string>& args) {
    ExtractArgs stArgs;
    if (int iRet = ParseExtractArgs(args, &stArgs); iRet != 0) return iRet;
    FLASH_LAYOUT_S* pstLayout = FWPACK_BoardLayout(stArgs.board);
    if (pstLayout == nullptr) return 2;
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHead(stArgs.file.c_str());
    if (!pstTable) {
        std::fprintf(stderr, "fwpack: %s: the descriptor table cannot be read\n", stArgs.file.c_str());
        return 1;
    }
    std::vector<Target> targets;
    if (int iRet = CollectTargets(*pstLayout, *pstTable, stArgs, &targets); iRet != 0) return iRet;

    UniqueFd packFd(::open(stArgs.file.c_str(), O_RDONLY));
    if (!packFd) {
        std::fprintf(stderr, "fwpack: cannot open %s: %s\n", stArgs.file.c_str(), std::strerror(errno));
        return 1;
    }
    if (::mkdir(stArgs.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "fwpack: cannot create %s: %s\n", stArgs.dir.c_str(), std::strerror(errno));
        return 1;
    }
    PageBuffer buffer(PACK_IO_BUF_SIZE);
    if (!buffer) {
        std::fputs("fwpack: out of memory\n", stderr);
        return 1;
    }
    int iResult = 0;
    for (const Target& target : targets) {
        if (!IsPlainName(target.name)) {
            std::fprintf(stderr, "fwpack: refusing the member name '%s': it would leave %s\n", target.name.c_str(),
                         stArgs.dir.c_str());
            iResult = 1;
            continue;
        }
        const UPDATE_FILE_S& stFile = pstTable->Slot(target.slot);
        const std::string path = stArgs.dir + "/" + target.name;
        // The update tool is a program: keep it runnable.
        const mode_t mode = target.name == "update" ? 0755 : 0644;
        const int64_t llWritten = CopyMember(packFd.get(), stFile, path, mode, &buffer);
        if (llWritten < 0) {
            iResult = 1;
            continue;
        }
        std::printf("%s: %lld bytes from slot %u, offset %u (%s)\n", path.c_str(), static_cast<long long>(llWritten),
                    static_cast<unsigned>(target.slot), static_cast<unsigned>(stFile.FileOffset),
                    FWPACK_Printable(stFile.FileName, PACK_FILE_NAME_LEN).c_str());
        if (static_cast<uint64_t>(llWritten) != stFile.FileLength) {
            std::fprintf(stderr, "fwpack: %s: the member runs past the end of the file: %lld of %u bytes\n",
                         path.c_str(), static_cast<long long>(llWritten), static_cast<unsigned>(stFile.FileLength));
            iResult = 1;
        }
    }
    return iResult;
}

// fwpack check: what `update -check` would answer on a device, from the
// device's profile (`update -i -json`, or one written by hand), through the
// tool's own checks: the signature against the device's keys, the payload
// CRC, the version gate, the version floor, the packaged tool's CPU and the
// write plan of every pass. Each refusal is named; the exit status is the
// one the device's -check would end with (the first refusal's).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apply/device_profile.h"
#include "apply/job.h"
#include "apply/passes.h"
#include "apply/write_plan.h"
#include "common/result_codes.h"
#include "common/text_sizes.h"
#include "common/unique_fd.h"
#include "entry/para.h"
#include "foundation/para.h"
#include "fwpack.h"
#include "package/gate.h"
#include "board/kinds.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"
#include "package/tool_arch.h"
#include "package/version_floor.h"

namespace {

// Rebuilds the device's side of a check on the host: the flash layout its board id names, its
// trusted keys and floor file in a scratch directory, and a request parsed from made-up command
// words. FWPACK_Check drives the run and sets g_pstFlashLayout first, because CheckPasses takes
// the layout from that global. Once the header is readable, no check stops the next one, so a
// single run can show several refusals. The checks report into one Verdict. Bad arguments, an
// unusable profile or a package that cannot be opened end with 2 and give no verdict.
constexpr std::size_t kProfileMax = 1u << 20;

// A private directory for the device's trusted keys and floor file, removed
// with everything in it.
class ScratchDir {
public:
    // mkdtemp writes the final name over the X characters, so it needs a writable, NUL-terminated
    // copy of the template. m_path is set only on success, which leaves the destructor nothing to
    // remove after a failure. An empty TMPDIR counts as unset.
    bool Make() {
        const char* pszBase = std::getenv("TMPDIR");
        std::string templ = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/fwpack-check.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) return false;
        m_path = buf.data();
        return true;
    }
    // An entry may be a file or a directory: unlink fails on a directory and rmdir then takes it.
    // The directory itself goes last, since rmdir works only on an empty one.
    ~ScratchDir() {
        for (const std::string& entry : m_entries) {
            if (::unlink(entry.c_str()) != 0) (void)::rmdir(entry.c_str());
        }
        if (!m_path.empty()) (void)::rmdir(m_path.c_str());
    }
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Registers the name for removal before anything exists there, so a half-written file is still
    // cleaned up. Asking for "keys" and then "keys/key0.pem" gives the list key0.pem, keys; a
    // directory's path must therefore be requested before the paths inside it.
    std::string Path(const std::string& name) {
        std::string path = m_path + "/" + name;
        m_entries.insert(m_entries.begin(), path);  // removed before their directory
        return path;
    }
    // O_EXCL makes a second write to the same name fail instead of replacing the first. The result
    // of close counts too, as a write error may show up only there.
    bool Write(const std::string& path, const std::string& text) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd && FWPACK_WriteAll(fd.get(), text.data(), text.size()) && fd.close() == 0;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::string> m_entries;
};

struct CheckArgs {
    std::string profilePath;
    bool bForce = false;
    std::vector<std::string> kinds;
    std::string package;
};

// The last word is the package and the other words that are not options are kinds: "--device
// p.json A B f.bin" gives kinds A and B and package f.bin. A second profile is an error, whichever
// of the two option names brings it.
bool ParseCheckArgs(const std::vector<std::string>& args, CheckArgs* pArgs) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--device" || arg == "--from-device") && i + 1 < args.size()) {
            if (!pArgs->profilePath.empty()) return false;
            pArgs->profilePath = args[++i];
        } else if (arg == "--force" || arg == "-force") {
            pArgs->bForce = true;
        } else if (i + 1 == args.size()) {
            pArgs->package = arg;
        } else {
            pArgs->kinds.push_back(arg);
        }
    }
    return !pArgs->profilePath.empty() && !pArgs->package.empty();
}

bool ReadText(const std::string& path, std::string* pText, std::string* pError) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *pError = std::strerror(errno);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *pError = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        pText->append(buf, static_cast<std::size_t>(n));
        // Tested after the append, so a text of exactly 1 MiB passes, and the string never grows
        // more than one buffer beyond the limit before the file is refused.
        if (pText->size() > kProfileMax) {
            *pError = "larger than 1 MiB";
            return false;
        }
    }
}

// The request as the device's own parser reads "update -local DIR KIND... -check [-force]".
bool ParseRequest(const CheckArgs& stArgs, UPDATE_PARA_S* pstPara) {
    std::vector<std::string> words = {"update", "-local", "/tmp/"};
    if (stArgs.kinds.empty()) words.push_back(UPDATE_ALL_WORD);
    for (const std::string& kind : stArgs.kinds) words.push_back(kind);
    words.push_back("-check");
    if (stArgs.bForce) words.push_back("-force");
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not grow or change from here until the
    // parser has returned. The closing null pointer follows the convention of main's argv and is
    // not counted in the argc passed below.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    static char szExtra[UPDATE_EXTRA_ARGS_LEN];
    std::memset(szExtra, 0, sizeof(szExtra));
    // The parser's success is not enough: with the UPDATE_TYPE_UPDATE bit masked out, at least one
    // other kind must remain, so a request that names the tool alone is turned down.
    return UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), pstPara, szExtra) == 0 &&
           (pstPara->UpdateType & ~uint32_t{UPDATE_TYPE_UPDATE}) != 0;
}

class Verdict {
public:
    explicit Verdict(std::string package) : m_package(std::move(package)) {}
    // Prints at once and flushes, so each refusal appears even if a later check ends badly. Only
    // the first nonzero code is kept for the exit status.
    void Refuse(int iCode, const std::string& what) {
        if (m_iFirst == 0) m_iFirst = iCode;
        std::printf("%s: refused (%d, %s): %s\n", m_package.c_str(), iCode, UPDATE_ResultCodeText(iCode), what.c_str());
        std::fflush(stdout);
    }
    int Finish() const {
        if (m_iFirst == 0) {
            std::printf("%s: -check on this device passes\n", m_package.c_str());
            return 0;
        }
        // An exit status holds eight bits, so the code is printed both whole and as the shell will
        // see it: -1 becomes 255.
        std::printf("%s: -check on this device fails with %d (exit status %d)\n", m_package.c_str(), m_iFirst,
                    static_cast<uint8_t>(m_iFirst));
        return static_cast<uint8_t>(m_iFirst);
    }
    bool Refused() const { return m_iFirst != 0; }

private:
    std::string m_package;
    int m_iFirst = 0;
};

void CheckSignature(int iFd, const UPDATE_PACK_COPY_S& stCopy, const UPDATE_DEVICE_PROFILE_S& stProfile,
                    ScratchDir* pScratch, Verdict* pVerdict) {
    // A device in this state refuses without looking at a key, so no key directory is made and the
    // reason comes from the profile.
    if (stProfile.trustState == "refuse") {
        std::printf("signature check: %s cannot be checked, %s, refused.\n", stCopy.szSource,
                    stProfile.trustReason.c_str());
        pVerdict->Refuse(UPDATE_SIGN_REFUSED, "the device refuses every package: " + stProfile.trustReason);
        return;
    }
    std::string keyDir = pScratch->Path("keys");
    if (::mkdir(keyDir.c_str(), 0700) != 0) {
        pVerdict->Refuse(-1, std::string("fwpack cannot make its key directory: ") + std::strerror(errno));
        return;
    }
    // Numbered names keep the keys apart in the directory. With no keys in the profile the loop
    // does nothing and the check below gets an empty directory.
    for (std::size_t k = 0; k < stProfile.keyPems.size(); ++k) {
        std::string path = pScratch->Path("keys/key" + std::to_string(k) + ".pem");
        if (!pScratch->Write(path, stProfile.keyPems[k])) {
            pVerdict->Refuse(-1, std::string("fwpack cannot write a trusted key: ") + std::strerror(errno));
            return;
        }
    }
    int iRet = UPDATE_CheckPackSignFd(iFd, stCopy.stHead, stCopy.ulHeadBytes, stCopy.szSource, keyDir.c_str(), false);
    if (iRet != 0) pVerdict->Refuse(iRet, "the signature does not satisfy the device's trusted keys");
}

void CheckGateAndFloor(const UPDATE_PACK_COPY_S& stCopy, const UPDATE_DEVICE_PROFILE_S& stProfile, int iForce,
                       ScratchDir* pScratch, Verdict* pVerdict) {
    // The header fields may fill their whole width without a NUL. The extra zero byte in each copy
    // ends the string for the version check.
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    char szCompat[PACK_COMPAT_LIST_LEN + 1] = {};
    std::memcpy(szVersion, stCopy.stHead.szVersionInfo, PACK_VERSION_INFO_LEN);
    std::memcpy(szCompat, stCopy.stHead.szCompatList, PACK_COMPAT_LIST_LEN);
    uint32_t ulCrcNum = 0;
    // An unread installed version leaves nothing to compare with, so the refusal is set directly,
    // and force has no influence on it. Otherwise force is handed to the version check, which
    // decides what it changes.
    int iRet = stProfile.bVersionRead
                   ? UPDATE_CheckVersionAgainst(iForce, szVersion, szCompat, &ulCrcNum, stProfile.pubVersion.c_str(),
                                                stProfile.innerVersion.c_str(), stProfile.boardType.c_str())
                   : UPDATE_VERSION_REFUSED;
    if (iRet != 0) {
        std::string why = iRet == UPDATE_BOARD_REFUSED ? "board type " + stProfile.boardType + " is not in the compatible list"
                          : !stProfile.bVersionRead   ? "the installed version cannot be read"
                                                      : "not newer than the installed " + stProfile.pubVersion;
        pVerdict->Refuse(iRet, why);
    }

    // Three states of the device are rebuilt here. Without a floor file the path is left missing,
    // a readable one is copied with its text, and an unreadable one becomes a directory, which
    // opens but cannot be read like a file.
    std::string floorPath = pScratch->Path("minimum-version");
    bool bMade = true;
    if (stProfile.bFloorPresent && stProfile.bFloorReadable) {
        bMade = pScratch->Write(floorPath, stProfile.floorText);
    } else if (stProfile.bFloorPresent) {
        bMade = ::mkdir(floorPath.c_str(), 0700) == 0;  // a file that cannot be read as one
    }
    if (!bMade) {
        pVerdict->Refuse(-1, std::string("fwpack cannot write the floor file: ") + std::strerror(errno));
        return;
    }
    // This runs even when the version gate has refused, and force is not passed to it, so --force
    // cannot lift the floor in this check.
    if (UPDATE_CheckVersionFloorAt(stCopy.stHead.szVersionInfo, floorPath.c_str()) != 0) {
        pVerdict->Refuse(UPDATE_FLOOR_REFUSED, "below the device's version floor or the floor file is unusable");
    }
}

void CheckToolArch(const CheckArgs& stArgs, const UPDATE_PARA_S& stPara, const UPDATE_FILE_TABLE_S& stTable,
                   const UPDATE_DEVICE_PROFILE_S& stProfile, Verdict* pVerdict) {
    // The packaged tool matters only when the request includes it, and a descriptor of length zero
    // means that the package holds none. Both cases return without a word.
    if (!(stPara.UpdateType & UPDATE_TYPE_UPDATE)) return;
    const UPDATE_FILE_S& stTool = UPDATE_ToolFile(stTable);
    if (stTool.FileLength == 0) return;
    if (!stProfile.bToolArchKnown) {
        std::printf("%s: the profile names no tool_arch: the packaged tool's CPU is not checked\n",
                    stArgs.package.c_str());
        return;
    }
    UPDATE_TOOL_ARCH_S stArch{};
    UPDATE_TOOL_KIND_E eKind = UPDATE_ReadToolArch(stArgs.package.c_str(), stTool.FileOffset, stTool.FileLength, &stArch);
    // A script passes on any CPU because it has no machine of its own; an ELF file passes only
    // when its machine equals the device's. Anything else is reported as foreign.
    if (eKind == UPDATE_TOOL_SCRIPT || (eKind == UPDATE_TOOL_ELF && UPDATE_SameToolArch(stArch, stProfile.stToolArch))) {
        return;
    }
    const std::string tool = eKind == UPDATE_TOOL_ELF ? UPDATE_DescribeToolArch(stArch) : "not an ELF executable";
    std::printf("packaged update tool is %s, this device runs %s: not run\n", tool.c_str(),
                UPDATE_DescribeToolArch(stProfile.stToolArch).c_str());
    pVerdict->Refuse(UPDATE_TOOL_FOREIGN, "the packaged update tool is built for another machine");
}

void CheckPasses(const UPDATE_PARA_S& stPara, const UPDATE_FILE_TABLE_S& stTable, uint64_t ullSize,
                 UPDATE_DEVICE_PROFILE_S* pstProfile, Verdict* pVerdict) {
    std::vector<FLASH_DEV_FACTS_S> facts = UPDATE_ProfileFacts(pstProfile);
    const FLASH_LAYOUT_S* pstLayout = g_pstFlashLayout;
    // One plan object on the heap serves every pass in turn; a plan is not kept once its pass has
    // been checked.
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstPlan(new UPDATE_WRITE_PLAN_S);
    for (const UPDATE_PASS_S& stPass : UPDATE_SplitPasses(stPara.UpdateType, pstLayout->ulSupportMask)) {
        // The input borrows the layout, the table and the device facts by pointer, so these must
        // outlive the call. It is built afresh for each pass, so nothing carries over from the
        // pass before.
        UPDATE_PLAN_INPUT_S stIn{};
        stIn.pstLayout = pstLayout;
        stIn.stRoot = pstProfile->stRoot;
        stIn.ulPassKinds = UPDATE_CompletePassKinds(stPass.ulKinds, stPara.UpdateType, pstLayout->ulSupportMask);
        stIn.pstTable = &stTable;
        stIn.ullFileSize = ullSize;
        stIn.pszFile = UPDATE_PACKAGE_TMP_PATH;  // the device's commands name its copy
        stIn.pstDevs = facts.data();
        stIn.uDevNum = static_cast<unsigned>(facts.size());
        stIn.pszPass = stPass.pszName;
        UPDATE_FAULT_S stFault;
        if (UPDATE_CheckWritePlan(stIn, pstPlan.get(), &stFault) != 0) {
            // The plain fault text is printed before the pass name is added to it; the refusal
            // that follows carries the added context. The loop goes on, so a fault in one pass
            // does not hide one in the next.
            std::printf("write plan check failed, %s\n", stFault.Text());
            stFault.AddContext("write plan of %s", stPass.pszName);
            pVerdict->Refuse(-1, stFault.Text());
        }
    }
}

}  // namespace

int FWPACK_Check(const std::vector<std::string>& args) {
    CheckArgs stArgs;
    if (!ParseCheckArgs(args, &stArgs)) {
        std::fprintf(stderr, "usage: fwpack check --device PROFILE [--force] [KIND...] FILE\n");
        return 2;
    }
    std::string text, error;
    UPDATE_DEVICE_PROFILE_S stProfile;
    if (!ReadText(stArgs.profilePath, &text, &error) || !UPDATE_ProfileFromJson(text, &stProfile, &error)) {
        std::fprintf(stderr, "fwpack: %s: %s\n", stArgs.profilePath.c_str(), error.c_str());
        return 2;
    }
    g_pstFlashLayout = FWPACK_BoardLayout(stProfile.ulBoardId);
    if (g_pstFlashLayout == nullptr) return 2;
    static UPDATE_PARA_S stPara;
    std::memset(&stPara, 0, sizeof(stPara));
    if (!ParseRequest(stArgs, &stPara)) {
        std::fprintf(stderr, "fwpack: the kinds asked for are not understood or not on board %u\n",
                     static_cast<unsigned>(stProfile.ulBoardId));
        return 2;
    }

    Verdict verdict(stArgs.package);
    UPDATE_PACK_COPY_S stCopy;
    std::snprintf(stCopy.szSource, sizeof(stCopy.szSource), "%s", stArgs.package.c_str());
    stCopy.fd.reset(::open(stArgs.package.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!stCopy.fd || ::fstat(stCopy.fd.get(), &st) != 0) {
        std::fprintf(stderr, "fwpack: cannot open %s: %s\n", stArgs.package.c_str(), std::strerror(errno));
        return 2;
    }
    stCopy.ullSize = static_cast<uint64_t>(st.st_size);
    // The count of bytes really read is kept, because a file shorter than the header is possible;
    // a failed read counts as zero bytes.
    ssize_t n = ::pread(stCopy.fd.get(), &stCopy.stHead, sizeof(stCopy.stHead), 0);
    stCopy.ulHeadBytes = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHeadFd(stCopy.fd.get(), stCopy.szSource);
    if (!pstTable) {
        // Without a table there is nothing to check the members against, so this refusal ends the
        // run at once, with exit status 255.
        verdict.Refuse(-1, "the header or the descriptor table cannot be read");
        return verdict.Finish();
    }
    ScratchDir scratch;
    if (!scratch.Make()) {
        std::fprintf(stderr, "fwpack: cannot make a scratch directory: %s\n", std::strerror(errno));
        return 2;
    }
    // The order decides the exit status. If both the CRC and the floor fail, the CRC's code wins
    // because it is reported first; moving a call changes the result for packages with several
    // problems.
    CheckSignature(stCopy.fd.get(), stCopy, stProfile, &scratch, &verdict);
    if (UPDATE_CheckPackCrcFd(UPDATE_PackCopyCrcNum(stCopy), stCopy.fd.get()) != 0) {
        verdict.Refuse(UPDATE_CRC_MISMATCH, "the payload CRC does not match the version text");
    }
    CheckGateAndFloor(stCopy, stProfile, stPara.ForceFlag, &scratch, &verdict);
    CheckToolArch(stArgs, stPara, *pstTable, stProfile, &verdict);
    CheckPasses(stPara, *pstTable, stCopy.ullSize, &stProfile, &verdict);
    return verdict.Finish();
}

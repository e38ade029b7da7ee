#include "apply/relaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/recovery.h"
#include "common/fixed_text.h"
#include "common/result_codes.h"
#include "common/shell_quote.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "apply/tool_args.h"
#include "foundation/para.h"
#include "foundation/run_context.h"
#include "foundation/shell.h"
#include "fetch/progress.h"
#include "board/layout.h"
#include "board/kinds.h"
#include "package/location.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"
#include "package/tool_arch.h"
#include "package/unpack.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

namespace {

UPDATE_RUN_TOOL_S& Tool() { return UPDATE_Run().stTool; }

// The crcSum field (the fourth "$"-separated field) of a version text.
bool FindCrcSumField(const char* pszVersionInfo, std::size_t len, std::string& field) {
    std::string text(pszVersionInfo, strnlen(pszVersionInfo, len));
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        pos = text.find(PACK_FIELD_SEP, pos);
        if (pos == std::string::npos) return false;
        ++pos;
    }
    std::size_t end = text.find(PACK_FIELD_SEP, pos);
    field = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (field.size() > PACK_CRC_SUM_LEN) field.resize(PACK_CRC_SUM_LEN);
    return true;
}

// The directory the relaunched tool is handed for a package on a path: a
// package that does not lie in memory is copied to the working directory's
// Program.bin first.
int RelocateByPath(const char* pszBinFile, char* pszDir) {
    if (UPDATE_NeedRelocate(pszBinFile) != 1) return UPDATE_GetPackDir(pszBinFile, pszDir, UPDATE_PATH_LEN);
    UPDATE_LOG("update relocate %s -> %s\n", pszBinFile, UPDATE_PACKAGE_TMP_PATH);
    std::string cmd = "cp -f " + ShellQuote(pszBinFile) + " " + UPDATE_PACKAGE_TMP_PATH;
    int iRet = UPDATE_ShellCmd(cmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("relocate cmd %s failed.\n", cmd.c_str());
        return iRet;
    }
    text::Copy(pszDir, UPDATE_PATH_LEN, UPDATE_WorkPaths().szDir);
    return 0;
}

// The directory of the run's copy, which always is the working directory's
// Program.bin. A
// package that did not lie in memory was relocated there by the copy
// itself; the line and the directory text stay those of a relocation.
int CopyDir(const UPDATE_PACK_COPY_S& stCopy, char* pszDir) {
    if (stCopy.bCopied && UPDATE_NeedRelocate(stCopy.szSource) == 1) {
        UPDATE_LOG("update relocate %s -> %s\n", stCopy.szSource, UPDATE_PACKAGE_TMP_PATH);
        text::Copy(pszDir, UPDATE_PATH_LEN, UPDATE_WorkPaths().szDir);
        return 0;
    }
    return UPDATE_GetPackDir(UPDATE_PACKAGE_TMP_PATH, pszDir, UPDATE_PATH_LEN);
}

}  // namespace

pid_t UPDATE_RunningToolPid() { return Tool().bLaunching.load() ? Tool().toolPid.load() : 0; }

int UPDATE_CheckToolPackage(const char* pszBinFile) {
    char szVersionInfo[PACK_VERSION_INFO_LEN] = {};
    {
        UniqueFile file(std::fopen(pszBinFile, "rb"));
        if (file) {
            std::size_t n = std::fread(szVersionInfo, 1, sizeof(szVersionInfo), file.get());
            (void)n;
        }
    }
    std::string crcSum;
    uint32_t ulCrcNum = 0;
    if (FindCrcSumField(szVersionInfo, sizeof(szVersionInfo), crcSum)) ulCrcNum = UPDATE_ParseCrcSum(crcSum.c_str());
    if (UPDATE_CheckPackCrc(ulCrcNum, pszBinFile) != 0) {
        UPDATE_LOG("update check crc failed.\n");
        return UPDATE_CRC_MISMATCH;
    }
    return 0;
}

int UPDATE_CheckToolArch(const char* pszPath, uint64_t ullOffset, uint64_t ullLength) {
    UPDATE_TOOL_ARCH_S stOwn{};
    if (!UPDATE_SelfToolArch(&stOwn)) {
        UPDATE_LOG("packaged update tool not run: this tool's own ELF header cannot be read\n");
        return UPDATE_TOOL_FOREIGN;
    }
    UPDATE_TOOL_ARCH_S stTool{};
    std::string damage;
    UPDATE_TOOL_KIND_E eKind = UPDATE_ReadToolArch(pszPath, ullOffset, ullLength, &stTool, &damage);
    const bool bOwnMachine = eKind == UPDATE_TOOL_ELF && UPDATE_SameToolArch(stTool, stOwn);
    if (eKind == UPDATE_TOOL_SCRIPT || (bOwnMachine && damage.empty())) return 0;
    std::string tool = eKind == UPDATE_TOOL_ELF ? UPDATE_DescribeToolArch(stTool) : "not an ELF executable";
    if (bOwnMachine) tool = "not a whole executable (" + damage + ")";
    UPDATE_LOG("packaged update tool is %s, this device runs %s: not run\n", tool.c_str(),
               UPDATE_DescribeToolArch(stOwn).c_str());
    return UPDATE_TOOL_FOREIGN;
}

int UPDATE_CheckPackagedTool(const UPDATE_PARA_S* pstPara, const char* pszBinFile, const UPDATE_FILE_TABLE_S* pstTable) {
    if (!(pstPara->UpdateType & UPDATE_TYPE_UPDATE)) return 0;
    const UPDATE_FILE_S& stTool = UPDATE_ToolFile(*pstTable);
    if (stTool.FileLength == 0) return 0;
    return UPDATE_CheckToolArch(pszBinFile, stTool.FileOffset, stTool.FileLength);
}

int UPDATE_ExtractTool(const UPDATE_FILE_S* pstFile, const char* pszBinFile) {
    UPDATE_LOG_FILE("replace update ......\n");
    UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                    UPDATE_FILE_NAME_PRINT_LEN, pstFile->FileName,
                    static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset), pszBinFile);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstFile->FileOffset, pstFile->FileLength, UPDATE_BUSYBOX_PATH);
    if (iRet != 0) UPDATE_LOG_FILE("unpack update to %s failed.\n", UPDATE_BUSYBOX_PATH);
    return iRet;
}

int UPDATE_ExtractToolFrom(const UPDATE_FILE_S* pstFile, const UPDATE_PACK_COPY_S& stCopy) {
    UPDATE_LOG_FILE("replace update ......\n");
    UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                    UPDATE_FILE_NAME_PRINT_LEN, pstFile->FileName,
                    static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset), stCopy.szSource);
    int iRet = UPDATE_UnpackFromFd(stCopy.fd.get(), stCopy.szSource, pstFile->FileOffset, pstFile->FileLength,
                                   UPDATE_BUSYBOX_PATH, UPDATE_TOOL_FILE_MODE);
    if (iRet != 0) UPDATE_LOG_FILE("unpack update to %s failed.\n", UPDATE_BUSYBOX_PATH);
    return iRet;
}

int UPDATE_LinkPackage(UPDATE_LINK_S* pstLink, int iPackFd) {
    // Through the descriptor the link names the very file that was verified.
    int iLinked;
    if (iPackFd >= 0) {
        std::string fdPath = "/proc/self/fd/" + std::to_string(iPackFd);
        iLinked = linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, pstLink->szLinkFile, AT_SYMLINK_FOLLOW);
    } else {
        iLinked = link(pstLink->szPackFile, pstLink->szLinkFile);
    }
    if (iLinked != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s\n", pstLink->szLinkFile, pstLink->szPackFile,
                   std::strerror(errno));
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success\n", pstLink->szLinkFile);
    return 0;
}

int UPDATE_LaunchTool(const char* pszDir, const char* pszUpdatePara) {
    std::vector<std::string> words;
    std::string para(pszUpdatePara);
    std::size_t pos = 0;
    while ((pos = para.find_first_not_of(" \t", pos)) != std::string::npos) {
        std::size_t end = para.find_first_of(" \t", pos);
        words.push_back(para.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return UPDATE_LaunchToolWords(pszDir, words);
}

int UPDATE_LaunchToolWords(const char* pszDir, const std::vector<std::string>& words) {
    // The line as a shell would run it; it is logged, and the tool is started
    // with exactly these words, without a shell in between, so that a stalled
    // tool can be found and ended.
    std::string cmd = std::string("chmod +x ") + UPDATE_BUSYBOX_PATH + "; " + UPDATE_BUSYBOX_PATH +
                      " update -local " + ShellQuote(pszDir);
    for (const std::string& word : words) cmd += " " + ShellQuote(word.c_str());
    cmd += " -loop";
    if (cmd.size() >= UPDATE_PATH_LEN) cmd.resize(UPDATE_PATH_LEN - 1);

    UPDATE_LOG_FILE("%s\n", cmd.c_str());
    UPDATE_LOG("Launch update cmd (%s)\n", cmd.c_str());

    int iRet = UPDATE_ShellCmd((std::string("chmod +x ") + UPDATE_BUSYBOX_PATH).c_str());
    if (iRet == 0) {
        std::vector<std::string> argv = {UPDATE_BUSYBOX_PATH, "update", "-local", pszDir};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("-loop");
        std::vector<char*> ptrs;
        for (auto& w : argv) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);

        // The tool writes inside this run's bracket: it is told so, and
        // leaves the flag to this tool.
        UPDATE_NoteBootPartWrite();
        Tool().bLaunched = true;
        Tool().bLaunching.store(true);
        iRet = UPDATE_SpawnWaitPid(ptrs.data(), &Tool().toolPid, UPDATE_SPAWN_TOOL,
                                   UPDATE_BracketOpen() ? UPDATE_BRACKET_ENV_ENTRY : nullptr);
        Tool().bLaunching.store(false);
    }
    if (iRet != 0) UPDATE_LOG("Launch update cmd (%s) failed\n", cmd.c_str());
    return iRet;
}

bool UPDATE_PassRelaunches(const UPDATE_JOB_S* pstJob) {
    return (pstJob->ulUpdateType & UPDATE_TYPE_UPDATE) && UPDATE_ToolFile(*pstJob->pstFileStruct).FileLength != 0;
}

int UPDATE_CheckRelaunchRoom(const UPDATE_JOB_S* pstJob) {
    uint64_t ullNeed = UPDATE_ToolFile(*pstJob->pstFileStruct).FileLength;
    struct stat st {};
    if (UPDATE_NeedRelocate(pstJob->pszBinFile) == 1 && stat(pstJob->pszBinFile, &st) == 0) {
        ullNeed += static_cast<uint64_t>(st.st_size);
    }
    uint64_t ullFree = 0;
    if (!UPDATE_TmpFreeBytes(&ullFree) || ullNeed <= ullFree) return 0;
    UPDATE_LOG("the packaged tool and package of %llu bytes do not fit /tmp (%llu bytes free), refused\n",
               static_cast<unsigned long long>(ullNeed), static_cast<unsigned long long>(ullFree));
    return UPDATE_PLACE_REFUSED;
}

bool UPDATE_ToolLaunched() { return Tool().bLaunched; }

int UPDATE_RelaunchTool(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink) {
    Tool().bLaunched = false;
    char szUpdatePara[UPDATE_PATH_LEN] = {};
    const UPDATE_FILE_S& stTool = UPDATE_ToolFile(*pstJob->pstFileStruct);

    const UPDATE_PACK_COPY_S* pstCopy = pstJob->pstPackage;
    int iRet = 0;
    if (pstCopy) {
        // The copy was verified, payload CRC and all, when the run took it.
        iRet = UPDATE_ExtractToolFrom(&stTool, *pstCopy);
    } else {
        // A forced request skipped the engine's payload check; the packaged
        // tool is never run from a package whose payload does not match.
        if (pstJob->pstPara->ForceFlag == 1) iRet = UPDATE_CheckToolPackage(pstJob->pszBinFile);
        if (iRet == 0) iRet = UPDATE_ExtractTool(&stTool, pstJob->pszBinFile);
    }
    if (iRet != 0) return iRet;
    // The copy that will run is the one checked.
    iRet = UPDATE_CheckToolArch(UPDATE_BUSYBOX_PATH, 0, UINT64_MAX);
    if (iRet != 0) return iRet;

    UPDATE_EncodeType(pstJob->ulUpdateType & ~uint32_t{UPDATE_TYPE_UPDATE}, 0, szUpdatePara);
    UPDATE_EncodeFlags(pstJob->pstPara->ForceFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szDir[UPDATE_PATH_LEN] = {};
    iRet = pstCopy ? CopyDir(*pstCopy, szDir) : RelocateByPath(pstJob->pszBinFile, szDir);
    if (iRet != 0) return iRet;

    text::Format(pstLink->szLinkFile, sizeof(pstLink->szLinkFile), "%s/ln%s", szDir, pstJob->pszFileName);
    text::Format(pstLink->szPackFile, sizeof(pstLink->szPackFile), "%s/%s", szDir, UPDATE_PACK_NAME);

    // Whatever stands at the link name (a link left over from an interrupted
    // run, anything planted there) is replaced, so that the package is put
    // back after this pass too.
    (void)unlink(pstLink->szLinkFile);
    if (UPDATE_LinkPackage(pstLink, pstCopy ? pstCopy->fd.get() : -1) != 0) return -1;
    pstLink->bLinked = 1;
    if (pstCopy && !UPDATE_PackCopyInPlace(*pstCopy)) {
        UPDATE_LOG("package copy %s is no longer the verified one, refused.\n", pstLink->szPackFile);
        return -1;
    }

    UPDATE_ReportRate(20);
    return UPDATE_LaunchTool(szDir, szUpdatePara);
}

void UPDATE_GetPackPath(const UPDATE_PARA_S* pstPara, char* pszSrcFile, char* pszLocalFile) {
    // The HTTP download always writes the working copy; a "-path" cannot
    // name another file for it to be read from.
    if (pstPara->PathFlag == 1 && pstPara->TransType != UPDATE_TRANS_CLOUD) {
        text::Format(pszSrcFile, UPDATE_PATH_LEN, "%s/%s", pstPara->Path, UPDATE_PACK_NAME);
        if (UPDATE_IsNetTrans(pstPara->TransType)) {
            text::Copy(pszLocalFile, UPDATE_PATH_LEN, UPDATE_PACKAGE_TMP_PATH);
        } else {
            text::Copy(pszLocalFile, UPDATE_PATH_LEN, pszSrcFile);
        }
        return;
    }
    text::Copy(pszSrcFile, UPDATE_PATH_LEN,
               pstPara->TransType == UPDATE_TRANS_CLOUD ? UPDATE_PACKAGE_TMP_PATH : UPDATE_PACK_NAME);
    text::Copy(pszLocalFile, UPDATE_PATH_LEN, UPDATE_PACKAGE_TMP_PATH);
}

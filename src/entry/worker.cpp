#include "entry/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "apply/engine.h"
#include "apply/job.h"
#include "apply/relaunch.h"
#include "apply/write_plan.h"
#include "bootenv/env.h"
#include "bootenv/recovery.h"
#include "build_config.h"
#include "common/fixed_text.h"
#include "common/result_codes.h"
#include "foundation/instance.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "foundation/run_context.h"
#include "entry/report.h"
#include "foundation/runctl.h"
#include "foundation/status_json.h"
#include "foundation/shell.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "board/layout.h"
#include "package/gate.h"
#include "board/kinds.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"
#include "package/version_floor.h"

namespace {

constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;


void PutChar(char c) {
    std::fputc(c, stdout);
    std::fflush(stdout);
}

void PutText(const char* psz) {
    std::fputs(psz, stdout);
    std::fflush(stdout);
}

// Reads one byte of standard input; false at end of input or on an error.
bool ReadByte(unsigned char* pc) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, pc, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// A verification leaves no copy of a package that lies elsewhere behind;
// one that replaced a fetched /tmp/Program.bin stays, as the fetched file
// would have. An update keeps its copy: a writer it started may still read it.
class PackCopyScope {
public:
    PackCopyScope(const UPDATE_PACK_COPY_S& stCopy, bool bVerifyOnly) : m_stCopy(stCopy), m_bDrop(bVerifyOnly) {}
    ~PackCopyScope() {
        if (m_bDrop) UPDATE_DropPackCopy(m_stCopy);
    }
    PackCopyScope(const PackCopyScope&) = delete;
    PackCopyScope& operator=(const PackCopyScope&) = delete;

private:
    const UPDATE_PACK_COPY_S& m_stCopy;
    bool m_bDrop;
};

// The status file learns the package's public version and its signature
// block's key, once the signature and CRC checks have passed: on a device
// that trusts keys the signature was then checked against one of them.
void ReportPackage(const UPDATE_PACK_HEAD_S& stHead) {
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    std::memcpy(szVersion, stHead.szVersionInfo, PACK_VERSION_INFO_LEN);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionInfo(szVersion, &stFields);
    UPDATE_PACK_SIGN_S stSign{};
    bool bSigned = UPDATE_ReadSignBlock(stHead, &stSign) == PACK_SIGN_PRESENT;
    UPDATE_TRUST_S stTrust;
    bool bChecked = bSigned && UPDATE_ReadTrustDir(UPDATE_BUILD_TRUST_DIR, UPDATE_BUILD_REQUIRE_SIGNATURE, &stTrust) ==
                                   PACK_TRUST_KEYS;
    UPDATE_StatusPackage(stFields.szPubVersion, bSigned, bSigned ? UPDATE_KeyIdText(stSign.aucKeyId).c_str() : nullptr,
                         bChecked);
}

// Becomes readable when the worker ends, so that the watch loop wakes then
// rather than at its next poll.
int WorkerEndFd() {
    static const int s_iFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s_iFd;
}

void DrainWorkerEnd() {
    uint64_t ullCount = 0;
    if (WorkerEndFd() >= 0) (void)!::read(WorkerEndFd(), &ullCount, sizeof(ullCount));
}

void SignalWorkerEnd() {
    const uint64_t ullOne = 1;
    if (WorkerEndFd() >= 0) (void)!::write(WorkerEndFd(), &ullOne, sizeof(ullOne));
}

}  // namespace

UPDATE_WorkerScope::UPDATE_WorkerScope() {
    DrainWorkerEnd();
    UPDATE_Run().stWorker.bRunning.store(true);
}

UPDATE_WorkerScope::~UPDATE_WorkerScope() {
    UPDATE_Run().stWorker.bRunning.store(false);
    SignalWorkerEnd();
}

bool UPDATE_AwaitWorkerEnd(int iTimeoutMs) {
    if (!UPDATE_Run().stWorker.bRunning.load()) return true;
    pollfd stPoll{WorkerEndFd(), POLLIN, 0};
    if (stPoll.fd < 0) {
        // No event to wait on: the wait is the timeout, as a poll's was.
        if (iTimeoutMs > 0) (void)::poll(nullptr, 0, iTimeoutMs);
    } else {
        (void)::poll(&stPoll, 1, iTimeoutMs);
    }
    return !UPDATE_Run().stWorker.bRunning.load();
}

namespace {

// The package as the worker's steps share it: the run's own copy, what its
// header says and the names the passes give it. The copy is dropped (see
// PackCopyScope) after the descriptor table is released and before the copy
// record itself.
struct WorkerPackage {
    std::unique_ptr<char[]> pszCompatList;
    char szSrcFile[UPDATE_PATH_LEN] = {};
    char szLocalFile[UPDATE_PATH_LEN] = {};
    std::unique_ptr<UPDATE_PACK_COPY_S> pstCopy;
    std::optional<PackCopyScope> copyScope;
    char szVersionInfo[PACK_VERSION_INFO_LEN + 1] = {};
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable;
    uint32_t ulCrcNum = 0;
};

// The tool that started this one has logged the flag already; a network
// fetch stops the application before it starts.
void PrepareRun(const UPDATE_PARA_S* pstPara) {
    if (!UPDATE_IsRunMember()) UPDATE_LogRecoveryFlag();
    if (UPDATE_IsNetTrans(pstPara->TransType) && g_bAppStopped == 0) UPDATE_StopApp();
}

// The compatible-list buffer and the copy record; false when there is no room.
bool AllocatePackage(const UPDATE_PARA_S* pstPara, WorkerPackage* pstPkg) {
    pstPkg->pszCompatList.reset(new (std::nothrow) char[PACK_COMPAT_LIST_LEN + 1]);
    if (!pstPkg->pszCompatList) return false;
    std::memset(pstPkg->pszCompatList.get(), 0, PACK_COMPAT_LIST_LEN + 1);
    UPDATE_GetPackPath(pstPara, pstPkg->szSrcFile, pstPkg->szLocalFile);
    pstPkg->pstCopy.reset(new (std::nothrow) UPDATE_PACK_COPY_S);
    if (!pstPkg->pstCopy) return false;
    pstPkg->copyScope.emplace(*pstPkg->pstCopy, pstPara->CheckFlag == 1);
    return true;
}

// Fetches the package into the run's copy and reads its descriptor table:
// from here on the run reads nothing but that copy.
int TakePackageCopy(const UPDATE_PARA_S* pstPara, WorkerPackage* pstPkg) {
    const bool bDownloads = UPDATE_IsNetTrans(pstPara->TransType) || pstPara->TransType == UPDATE_TRANS_CLOUD;
    UPDATE_StatusPhase(bDownloads ? UPDATE_PHASE_DOWNLOAD : UPDATE_PHASE_VERIFICATION);
    int iRet = UPDATE_GetPackageCopy(pstPara->TransType, pstPara->Remote, pstPara->User, pstPara->Password,
                                     pstPkg->szSrcFile, pstPara->CloudUrl, pstPkg->pstCopy.get(),
                                     pstPkg->szVersionInfo, pstPkg->pszCompatList.get());
    if (iRet != 0) {
        UPDATE_LOG("compare version failed.\n");
        return iRet;
    }
    text::Copy(pstPkg->szLocalFile, UPDATE_PACKAGE_TMP_PATH);
    UPDATE_StatusPhase(UPDATE_PHASE_VERIFICATION);

    pstPkg->pstTable = UPDATE_ReadPackHeadFd(pstPkg->pstCopy->fd.get(), pstPkg->pstCopy->szSource);
    if (!pstPkg->pstTable) {
        UPDATE_LOG("update failed! please try again!\n");
        return -1;
    }
    return 0;
}

// The signature and the payload CRC are checked over the copy before
// anything read from it is used: on a device that trusts keys nothing is
// written (not even the boot environment) and no packaged tool runs unless
// its maker signed it.
int VerifyPackage(WorkerPackage* pstPkg) {
    int iRet = UPDATE_VerifyPackCopy(pstPkg->pstCopy.get());
    if (iRet != 0) {
        UPDATE_ClearTmpFiles();
        return iRet;
    }
    ReportPackage(pstPkg->pstCopy->stHead);
    return 0;
}

// A request for the boot loader that the packaged tool does not take over
// asks the operator first.
int ConfirmUbootRequest(const UPDATE_PARA_S* pstPara) {
    if (!(pstPara->UpdateType & UPDATE_TYPE_UBOOT) || (pstPara->UpdateType & UPDATE_TYPE_UPDATE)) return 0;
    UPDATE_LOG("warning: it will be a risk to update u-boot!");
    if (UPDATE_ConfirmUboot() != 0) {
        UPDATE_LOG("\r\nuser quit updating u-boot.bin!\n");
        return -1;
    }
    return 0;
}

// The gate (board, compatible list, version), the version floor and the
// packaged tool's machine: each refuses before anything is stopped or written.
int CheckPackageAdmits(const UPDATE_PARA_S* pstPara, WorkerPackage* pstPkg) {
    int iRet = UPDATE_CheckVersion(pstPara->ForceFlag, pstPkg->szVersionInfo, pstPkg->pszCompatList.get(),
                                   &pstPkg->ulCrcNum);
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.\n");
        return iRet;
    }
    // Not even a forced request puts back firmware below the device's floor.
    iRet = UPDATE_CheckVersionFloor(pstPkg->pstCopy->stHead.szVersionInfo);
    if (iRet != 0) return iRet;
    // A packaged tool this device cannot run is refused (for -check as for
    // the update); its header is read from the copy.
    iRet = UPDATE_CheckPackagedTool(pstPara, UPDATE_PackCopyFdPath(*pstPkg->pstCopy).c_str(), pstPkg->pstTable.get());
    if (iRet != 0) {
        UPDATE_ClearTmpFiles();
        return iRet;
    }
    return 0;
}

UPDATE_JOB_S MakeJob(UPDATE_PARA_S* pstPara, WorkerPackage* pstPkg) {
    UPDATE_JOB_S stJob{};
    stJob.pstPara = pstPara;
    stJob.pszBinFile = pstPkg->szLocalFile;
    stJob.pstFileStruct = pstPkg->pstTable.get();
    stJob.ulCrcNum = pstPkg->ulCrcNum;
    stJob.pstPackage = pstPkg->pstCopy.get();
    return stJob;
}

// -check: the payload CRC was checked with the signature. A package that the
// update would refuse is not reported as verified.
int VerifyOnly(UPDATE_JOB_S* pstJob) {
    if (UPDATE_CheckByFile(pstJob) != 0) return -1;
    UPDATE_SetState(0, 0, 1);
    UPDATE_StatusDone();
    return 0;
}

// Every pass is checked before the device application is stopped and before
// the first pass erases anything; the passes then run exactly as checked,
// inside one bracket: the interrupted-update flag is set before the first
// flash write of any pass and cleared after the last one is verified.
int UpdateByCheckedPlan(UPDATE_JOB_S* pstJob) {
    UPDATE_REQUEST_PLAN_S stPlan;
    int iRet = UPDATE_CheckByFilePlan(pstJob, &stPlan);
    if (iRet != 0) return iRet == UPDATE_PLACE_REFUSED ? iRet : -1;

    iRet = UPDATE_OpenUpdateBracket();
    if (iRet != 0) return iRet;

    if (g_bAppStopped == 0) UPDATE_StopApp();

    iRet = UPDATE_CloseUpdateBracket(UPDATE_UpdateByPlan(pstJob, stPlan));
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d\n", iRet);
        return iRet;
    }
    return 0;
}

// Progress 99 and 100, the update record after a full update, "done!".
void FinishUpdate(const UPDATE_PARA_S* pstPara, WorkerPackage* pstPkg) {
    UPDATE_ReportRate(UPDATE_RATE_WRITTEN);
    UPDATE_ReportRate(UPDATE_RATE_DONE);
    if (UPDATE_IsFullUpdate(pstPara->UpdateType, g_pstFlashLayout->ulSupportMask)) {
        UPDATE_WriteRecordLog(pstPkg->szVersionInfo);
    }
    UPDATE_LOG("done!\n");
    UPDATE_StatusDone();
    pstPkg->pstTable.reset();
    UPDATE_ClearPackage();
}

// The worker's steps; a non-zero result is the code the run fails with.
int RunWorker(UPDATE_PARA_S* pstPara) {
    PrepareRun(pstPara);

    WorkerPackage stPkg;
    if (!AllocatePackage(pstPara, &stPkg)) {
        UPDATE_LOG("compare version failed.\n");
        return -1;
    }
    int iRet = TakePackageCopy(pstPara, &stPkg);
    if (iRet == 0) iRet = VerifyPackage(&stPkg);
    if (iRet == 0) iRet = ConfirmUbootRequest(pstPara);
    if (iRet == 0) iRet = CheckPackageAdmits(pstPara, &stPkg);
    if (iRet != 0) return iRet;

    // The boot environment is refreshed by the engine, right before the boot
    // loader is written, once every pass has been checked.
    if (pstPara->UpdateType & UPDATE_TYPE_UBOOT) {
        const UPDATE_RUN_VERSIONS_S& stVersions = UPDATE_Run().stVersions;
        UPDATE_KeepEnvVersions(stVersions.szDevInner, stVersions.szImgPub);
    }
    stPkg.pszCompatList.reset();

    UPDATE_JOB_S stJob = MakeJob(pstPara, &stPkg);
    if (pstPara->CheckFlag == 1) return VerifyOnly(&stJob);

    iRet = UpdateByCheckedPlan(&stJob);
    if (iRet != 0) return iRet;
    FinishUpdate(pstPara, &stPkg);
    return 0;
}

}  // namespace

bool UPDATE_WorkerRunning() { return UPDATE_Run().stWorker.bRunning.load(); }

void UPDATE_LoadUpdate(UPDATE_PARA_S* pstPara) {
    UPDATE_WorkerScope mark;
    UPDATE_StepScope steps;
    UPDATE_LOG_FILE("UPDATE_LoadUpdate\n");
    int iRet = RunWorker(pstPara);
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        UPDATE_StatusFailed(iRet);
    }
}

int UPDATE_ReadAnswer(char* pszAnswer) {
    std::size_t len = 0;
    bool bEscape = false;
    bool bBracket = false;
    unsigned char c = 0;
    while (ReadByte(&c)) {
        if (c == '\r') {
            pszAnswer[len] = '\0';
            return 0;
        }
        if (c == kBackspace) {
            if (len > 0) {
                --len;
                PutText("\b \b");
            }
        } else if (c == kEscape) {
            bEscape = true;
        } else if (c == '[') {
            if (bEscape) bBracket = true;
        } else if (c >= 'A' && c <= 'D' && bBracket) {
            bEscape = false;
            bBracket = false;
        } else if (c >= ' ' && c <= '~') {
            PutChar(static_cast<char>(c));
            if (len < UPDATE_ANSWER_LEN - 1) pszAnswer[len++] = static_cast<char>(c);
        }
    }
    // Input ended or failed before a carriage return: nothing was confirmed.
    pszAnswer[len] = '\0';
    return -1;
}

int UPDATE_ConfirmUboot() {
    termios stSaved{};
    bool bHaveTerm = tcgetattr(STDIN_FILENO, &stSaved) == 0;
    termios stNew = stSaved;
    stNew.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    PutText("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    PutText("\r\nplease confirm (y/n):");

    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) UPDATE_LOG_FILE("Set Attributes First Failed!\n");
    cfmakeraw(&stNew);
    stNew.c_cc[VMIN] = 1;
    stNew.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) UPDATE_LOG_FILE("Set Attributes Second Failed!\n");

    char(&szAnswer)[UPDATE_ANSWER_LEN] = UPDATE_Run().stWorker.szAnswer;
    std::memset(szAnswer, 0, sizeof(szAnswer));
    int iRead = UPDATE_ReadAnswer(szAnswer);
    if (bHaveTerm) tcsetattr(STDIN_FILENO, TCSANOW, &stSaved);
    szAnswer[UPDATE_ANSWER_LEN - 1] = '\0';

    if (iRead != 0) return -1;
    return (std::strcmp(szAnswer, "yes") == 0 || std::strcmp(szAnswer, "y") == 0) ? 0 : -1;
}

#include "bootenv/recovery.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bootenv/env.h"
#include "bootenv/env_var.h"
#include "build_config.h"
#include "common/page_buffer.h"
#include "common/result_codes.h"
#include "foundation/instance.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "board/layout.h"

namespace {

// The bracket of this process's update; only the thread that runs the
// update (the worker, or the main thread in the debug mode) changes it.
UPDATE_RUN_BRACKET_S& Bracket() { return UPDATE_Run().stBracket; }

bool BoardHasBootEnv() {
    return g_pstFlashLayout && g_pstFlashLayout->stEnv.pszDev && g_pstFlashLayout->stBackEnv.pszDev;
}

bool FlagApplies() { return UPDATE_RecoveryVar()[0] != '\0' && BoardHasBootEnv(); }

struct EnvDevices {
    std::unique_ptr<UPDATE_EnvFlash> pstEnv;
    std::unique_ptr<UPDATE_EnvFlash> pstBakEnv;
    PageBuffer env{UPDATE_ENV_BUF_SIZE};
    PageBuffer bak{UPDATE_ENV_BUF_SIZE};

    explicit EnvDevices(bool bWrite)
        : pstEnv(UPDATE_OpenEnvFlash(g_pstFlashLayout->stEnv.pszDev, bWrite)),
          pstBakEnv(UPDATE_OpenEnvFlash(g_pstFlashLayout->stBackEnv.pszDev, bWrite)) {}
    bool valid() const { return pstEnv && pstBakEnv && env && bak; }
};

// Sets the flag to pszValue, or removes it (null): 0;
// UPDATE_ENV_SET_NO_ENV when no copy is valid; negative when the
// environment cannot be opened or did not take the change.
int WriteFlag(const char* pszValue) {
    EnvDevices stDevs(true);
    if (!stDevs.valid()) {
        UPDATE_LOG("failed to open the boot environment, %s not changed\n", UPDATE_RecoveryVar());
        return -1;
    }
    int iRet = UPDATE_EnvSetVarCopies(*stDevs.pstEnv, *stDevs.pstBakEnv, UPDATE_RecoveryVar(), pszValue,
                                      stDevs.env.data(), stDevs.bak.data());
    if (iRet != 0) return iRet;
    if (pszValue) {
        UPDATE_LOG_FILE("boot environment: %s=%s\n", UPDATE_RecoveryVar(), pszValue);
    } else {
        UPDATE_LOG_FILE("boot environment: %s removed\n", UPDATE_RecoveryVar());
    }
    return 0;
}

}  // namespace

const char* UPDATE_RecoveryVar() { return UPDATE_BUILD_RECOVERY_VAR; }

int UPDATE_ReadRecoveryFlag(char* pszValue, std::size_t uValueLen) {
    if (uValueLen > 0) pszValue[0] = '\0';
    if (!FlagApplies()) return UPDATE_ENV_VAR_NO_ENV;
    EnvDevices stDevs(false);
    if (!stDevs.valid()) return UPDATE_ENV_VAR_NO_ENV;
    return UPDATE_EnvGetVarCopies(*stDevs.pstEnv, *stDevs.pstBakEnv, UPDATE_RecoveryVar(), pszValue, uValueLen,
                                  stDevs.env.data(), stDevs.bak.data());
}

void UPDATE_LogRecoveryFlag() {
    char szValue[UPDATE_RECOVERY_VALUE_LEN] = {};
    if (UPDATE_ReadRecoveryFlag(szValue, sizeof(szValue)) == UPDATE_ENV_VAR_SET) {
        UPDATE_LOG("the last update did not finish: %s=%s\n", UPDATE_RecoveryVar(), szValue);
    }
}

bool UPDATE_BracketHeldByParent() {
    const char* pszHeld = std::getenv(UPDATE_BRACKET_ENV);
    return UPDATE_IsRunMember() && pszHeld && std::strcmp(pszHeld, "1") == 0;
}

int UPDATE_OpenUpdateBracket() {
    if (Bracket().bOpen || !FlagApplies() || UPDATE_BracketHeldByParent()) return 0;
    Bracket().bOpen = true;
    Bracket().bBootPartTouched = false;
    Bracket().bRowsComplete = false;
    const int iRet = WriteFlag(UPDATE_RECOVERY_IN_PROGRESS);
    Bracket().bFlagSet = iRet == 0;
    if (iRet >= 0) return 0;  // set, or no valid environment at all (logged, nothing written)
    Bracket().bOpen = false;
    UPDATE_LOG("the boot environment cannot take %s=%s, nothing is written\n", UPDATE_RecoveryVar(),
               UPDATE_RECOVERY_IN_PROGRESS);
    return UPDATE_FLAG_UNSET;
}

bool UPDATE_BracketOpen() { return Bracket().bOpen && Bracket().bFlagSet; }

int UPDATE_ReassertBracket() {
    if (!UPDATE_BracketOpen()) return 0;
    char szValue[UPDATE_RECOVERY_VALUE_LEN] = {};
    if (UPDATE_ReadRecoveryFlag(szValue, sizeof(szValue)) == UPDATE_ENV_VAR_SET &&
        std::strcmp(szValue, UPDATE_RECOVERY_IN_PROGRESS) == 0) {
        return 0;
    }
    UPDATE_LOG_FILE("boot environment: %s changed by the packaged tool, set again\n", UPDATE_RecoveryVar());
    return WriteFlag(UPDATE_RECOVERY_IN_PROGRESS) == 0 ? 0 : -1;
}

void UPDATE_NoteBootPartWrite() { Bracket().bBootPartTouched = true; }

void UPDATE_NoteRowsComplete(bool bComplete) { Bracket().bRowsComplete = bComplete; }

int UPDATE_CloseUpdateBracket(int iResult) {
    if (!Bracket().bOpen) return iResult;
    Bracket().bOpen = false;
    const bool bAtRisk = Bracket().bBootPartTouched && !Bracket().bRowsComplete;
    Bracket().bBootPartTouched = false;
    Bracket().bRowsComplete = false;
    if (!Bracket().bFlagSet) return iResult;  // no valid environment: nothing is written to it
    Bracket().bFlagSet = false;
    if (iResult != 0 && bAtRisk) {
        (void)WriteFlag(UPDATE_RECOVERY_FAILED);
        return iResult;
    }
    if (WriteFlag(nullptr) != 0) {
        if (iResult != 0) return iResult;
        UPDATE_LOG("every image was written and verified, but %s cannot be removed from the boot environment: "
                   "the device is not rebooted, its boot loader would start the recovery path\n",
                   UPDATE_RecoveryVar());
        return UPDATE_FLAG_STUCK;
    }
    return iResult;
}

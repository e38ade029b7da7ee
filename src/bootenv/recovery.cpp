#include "bootenv/recovery.h"

#include <memory>

#include "bootenv/env.h"
#include "bootenv/env_var.h"
#include "build_config.h"
#include "common/page_buffer.h"
#include "foundation/log.h"
#include "flash/layout.h"

namespace {

// Whether the running pass has set the flag; only the worker thread runs passes.
bool g_bPassStarted = false;
bool g_bFlagSet = false;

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
    if (!FlagApplies()) return -1;
    EnvDevices stDevs(false);
    if (!stDevs.valid()) return -1;
    return UPDATE_EnvGetVarCopies(*stDevs.pstEnv, *stDevs.pstBakEnv, UPDATE_RecoveryVar(), pszValue, uValueLen,
                                  stDevs.env.data(), stDevs.bak.data());
}

void UPDATE_LogRecoveryFlag() {
    char szValue[UPDATE_RECOVERY_VALUE_LEN] = {};
    if (UPDATE_ReadRecoveryFlag(szValue, sizeof(szValue)) == 1) {
        UPDATE_LOG("the last update did not finish: %s=%s\n", UPDATE_RecoveryVar(), szValue);
    }
}

int UPDATE_MarkPassStarted() {
    if (!FlagApplies() || g_bPassStarted) return 0;
    int iRet = WriteFlag(UPDATE_RECOVERY_IN_PROGRESS);
    if (iRet < 0) {
        UPDATE_LOG("the boot environment cannot take %s=%s, nothing is written\n", UPDATE_RecoveryVar(),
                   UPDATE_RECOVERY_IN_PROGRESS);
        return -1;
    }
    g_bPassStarted = true;
    g_bFlagSet = iRet == 0;
    return 0;
}

int UPDATE_MarkPassEnded(int iResult) {
    if (!g_bPassStarted) return iResult;
    g_bPassStarted = false;
    bool bWasSet = g_bFlagSet;
    g_bFlagSet = false;
    if (iResult != 0) {
        (void)WriteFlag(UPDATE_RECOVERY_FAILED);
        return iResult;
    }
    if (WriteFlag(nullptr) != 0 && bWasSet) {
        UPDATE_LOG("failed to remove %s from the boot environment\n", UPDATE_RecoveryVar());
        return -1;
    }
    return 0;
}

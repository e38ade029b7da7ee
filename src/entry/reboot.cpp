#include "entry/reboot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/unique_fd.h"
#include "foundation/run_context.h"
#include "foundation/runctl.h"

void UPDATE_Reboot() {
    UPDATE_WaitRunChildren();
    for (unsigned uWait : {6u, 2u, 1u}) {
        UPDATE_Run().stPlatform.pfnSleepMs(uWait * 1000);
        sync();
        kill(1, SIGTERM);
    }
    FILE* pFile = std::fopen(UPDATE_RMC_TEST_PATH, "w");
    if (pFile) {
        std::fputc('r', pFile);
        std::fclose(pFile);
    }
}

namespace {

bool TrustedStat(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool UPDATE_IsTrustedProgram(const char* pszPath) {
    struct stat stName {};
    if (lstat(pszPath, &stName) != 0 || !TrustedStat(stName)) return false;
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stFile {};
    return fd && fstat(fd.get(), &stFile) == 0 && TrustedStat(stFile) && stFile.st_dev == stName.st_dev &&
           stFile.st_ino == stName.st_ino;
}

std::string UPDATE_DebugRebootLine() {
    std::string line = "sleep 3;";
    if (UPDATE_IsTrustedProgram(UPDATE_TMP_REBOOT_PATH)) line += std::string(UPDATE_TMP_REBOOT_PATH) + ";";
    return line + "sleep 1;reboot;sleep 2;echo r > " + UPDATE_RMC_TEST_PATH;
}

#include <unistd.h>

#include "common/fixed_text.h"
#include "common/text_sizes.h"
#include "custom/oem.h"
#include "custom/zip_check.h"
#include "foundation/log.h"
#include "foundation/shell.h"

namespace {

bool Exists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

// Keeps the result of the first step that failed.
class FirstFailure {
public:
    explicit FirstFailure(int* piFirst) : m_piFirst(piFirst) { *m_piFirst = 0; }
    int Note(int iRet) {
        if (*m_piFirst == 0) *m_piFirst = iRet;
        return iRet;
    }

private:
    int* m_piFirst;
};

// 1 when the unpacked archive holds the file, 0 when it does not, -1 when its
// path does not fit.
int OemFilePresent(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszName) {
    char szPath[UPDATE_PATH_LEN];
    if (!text::Format(szPath, sizeof(szPath), "%s/%s", stEnv.pszOemDir, pszName)) return -1;
    return Exists(szPath) ? 1 : 0;
}

// Runs pszStageCmd, which leaves pszStaged in the scratch folder, then hands
// that file to "flash_tool w" as a flash writer.
int StageAndStore(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszStageCmd, const char* pszStaged) {
    char szTarget[UPDATE_PATH_LEN];
    if (!text::Format(szTarget, sizeof(szTarget), "%s/%s", stEnv.pszTmpDir, pszStaged)) return -1;
    // A file left by an earlier pass must not stand in for this one when staging fails.
    (void)unlink(szTarget);
    (void)UPDATE_ShellCmd(pszStageCmd);

    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szCmd, sizeof(szCmd), "flash_tool w %s/%s", stEnv.pszTmpDir, pszStaged)) return -1;
    UPDATE_LOG_FILE("%s\n", szCmd);
    return UPDATE_StoreCmd(szCmd);
}

}  // namespace

int UPDATE_LoadCustom(const char* pszArchive, int* piFirstFailure) {
    return UPDATE_LoadCustomIn(UPDATE_DeviceCustomEnv(), pszArchive, piFirstFailure);
}

int UPDATE_LoadCustomIn(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszArchive, int* piFirstFailure) {
    int iIgnored = 0;
    FirstFailure first(piFirstFailure ? piFirstFailure : &iIgnored);
    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szCmd, sizeof(szCmd), "mkdir -p %s;unzip %s -d %s", stEnv.pszOemDir, pszArchive,
                      stEnv.pszTmpDir)) {
        UPDATE_LOG_FILE("tar file %s failed.\n", pszArchive);
        return first.Note(-1);
    }
    UPDATE_LOG_FILE("%s .\n", szCmd);

    // The archive comes with the package: a member that would land outside
    // the unpack directory stops the whole archive before anything is written.
    char szBad[UPDATE_PATH_LEN];
    if (UPDATE_CheckZipMembers(pszArchive, szBad, sizeof(szBad)) != 0) {
        if (szBad[0] != '\0') UPDATE_LOG_FILE("custom member %s leaves %s.\n", szBad, stEnv.pszTmpDir);
        UPDATE_LOG_FILE("tar file %s failed.\n", pszArchive);
        return first.Note(-1);
    }
    int iRet = UPDATE_ShellCmd(szCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("tar file %s failed.\n", pszArchive);
        return first.Note(iRet);
    }

    char szPath[UPDATE_PATH_LEN];
    if (text::Format(szPath, sizeof(szPath), "%s/%s", stEnv.pszOemDir, UPDATE_MANUINFO_NAME) &&
        first.Note(UPDATE_LoadManuInfoIn(stEnv, szPath)) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.\n");
    }
    if (text::Format(szPath, sizeof(szPath), "%s/%s", stEnv.pszOemDir, UPDATE_CFGINFO_NAME) &&
        first.Note(UPDATE_LoadCfgInfo(szPath)) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.\n");
    }
    if (first.Note(UPDATE_LoadLogoFile(stEnv, UPDATE_BOOTLOGO_NAME)) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.\n", UPDATE_BOOTLOGO_NAME);
    }
    iRet = first.Note(UPDATE_LoadResFile(stEnv, UPDATE_RES_NAME));
    if (iRet != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.\n", UPDATE_RES_NAME);
    return iRet;
}

int UPDATE_LoadLogoFile(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszName) {
    int iPresent = OemFilePresent(stEnv, pszName);
    if (iPresent <= 0) return iPresent;

    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szCmd, sizeof(szCmd), "mv %s/%s %s/", stEnv.pszOemDir, pszName, stEnv.pszTmpDir)) return -1;
    return StageAndStore(stEnv, szCmd, pszName);
}

int UPDATE_LoadResFile(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszName) {
    int iPresent = OemFilePresent(stEnv, pszName);
    if (iPresent <= 0) return iPresent;

    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szCmd, sizeof(szCmd), "cd %s;tar zcvf %s/%s %s;cd -", stEnv.pszOemDir, stEnv.pszTmpDir,
                      UPDATE_RES_TAR_NAME, pszName)) {
        return -1;
    }
    return StageAndStore(stEnv, szCmd, UPDATE_RES_TAR_NAME);
}

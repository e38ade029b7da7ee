#pragma once
// The working files and folders of a run: one name each, used by the tool's
// own opens and inside the shell texts it runs.
//
// Everything a run creates, unpacks, hands to another program or runs lies
// in its private working directory: made fresh for the run in /tmp (the
// memory file system) under a name nobody can foresee, mode 0700, owned by
// root, so that no other user can enter it, create, replace or link a name
// in it, and removed when the run ends. The update tools the run starts
// itself (the copy it re-executes, the relaunched and handed-over packaged
// tool) are handed the same directory. Only the status files that other
// programs watch keep fixed names in /tmp; they are replaced by rename,
// never written through.
#include <initializer_list>
#include <string>

// The template of the working directory's name.
constexpr const char* UPDATE_WORK_DIR_TEMPLATE = "/tmp/update.XXXXXX";
// "UPDATE_WORK_DIR=DIR:PID": the directory handed to the update tools of a
// run, with the process id of the run that owns (and removes) it.
constexpr const char* UPDATE_WORK_DIR_ENV = "UPDATE_WORK_DIR";
constexpr unsigned UPDATE_WORK_PATH_LEN = 256;

struct UPDATE_WORK_PATHS_S {
    char szDir[UPDATE_WORK_PATH_LEN];        // the directory itself, no trailing slash
    char szPackage[UPDATE_WORK_PATH_LEN];    // DIR/Program.bin
    char szMemCopy[UPDATE_WORK_PATH_LEN];    // DIR/memupdate
    char szBusybox[UPDATE_WORK_PATH_LEN];    // DIR/busybox
    char szPsResult[UPDATE_WORK_PATH_LEN];   // DIR/psResult
    char szCustomZip[UPDATE_WORK_PATH_LEN];  // DIR/custom.zip
    char szOemDir[UPDATE_WORK_PATH_LEN];     // DIR/oem
    char szCfgInfo[UPDATE_WORK_PATH_LEN];    // DIR/cfginfo.txt
};

// The paths of the current working directory. Before a run has entered its
// own, they name the plain /tmp (the in-process tests work there, in a
// private /tmp of their own); the update applet enters its directory before
// it copies, fetches or writes anything.
const UPDATE_WORK_PATHS_S& UPDATE_WorkPaths();

// Makes the run's working directory (mkdtemp, mode 0700), or, in an update
// tool that this run started (bRunMember, or the same process after its
// re-execution), takes over the one named by UPDATE_WORK_DIR when it is a
// directory (not a link) of the effective user with mode 0700. The owner
// removes it, with all it holds, when the process exits. 0, or -1 with errno.
int UPDATE_EnterWorkDir(bool bRunMember);
// "UPDATE_WORK_DIR=DIR:PID" once a directory was entered, else null.
const char* UPDATE_WorkDirEnvEntry();
// Whether this process owns (and will remove) the working directory.
bool UPDATE_OwnsWorkDir();

// The one copy of the package the run works from (downloaded or relocated).
#define UPDATE_PACKAGE_TMP_PATH (UPDATE_WorkPaths().szPackage)
// The copy of the running tool that start-up re-executes from.
#define UPDATE_MEM_COPY_PATH (UPDATE_WorkPaths().szMemCopy)
// The packaged update tool, extracted for the relaunch, or a fresh copy of
// the running tool when it runs the flash applets for the writer.
#define UPDATE_BUSYBOX_PATH (UPDATE_WorkPaths().szBusybox)
// Output of the process count by name.
#define UPDATE_PS_RESULT_PATH (UPDATE_WorkPaths().szPsResult)
// The OEM archive of a package and the folder it is unpacked into.
#define UPDATE_CUSTOM_ZIP (UPDATE_WorkPaths().szCustomZip)
#define UPDATE_OEM_DIR (UPDATE_WorkPaths().szOemDir)

// The run lock: in /run, which only root may write, so that no other user
// can create, hold or replace it.
constexpr const char* UPDATE_RUN_LOCK_DIR = "/run";
constexpr const char* UPDATE_RUN_LOCK_PATH = "/run/update.lock";

// Status files that other programs watch.
constexpr const char* UPDATE_RATE_FILE = "/tmp/update_rate.log";
constexpr const char* UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";
constexpr const char* UPDATE_DOWNLOAD_DONE_FILE = "/tmp/download_done.log";

constexpr const char* UPDATE_LOG_PATH = "/var/log/update.log";
constexpr const char* UPDATE_RECORD_LOG_PATH = "/var/runtime/log/update_record.log";

// "rm -rf A B ..." over the tool's own working names (nothing in them needs
// quoting for the shell: the directory's name is the template's letters).
inline std::string UPDATE_RemoveCmd(std::initializer_list<const char*> paths) {
    std::string cmd = "rm -rf";
    for (const char* pszPath : paths) {
        cmd += ' ';
        cmd += pszPath;
    }
    return cmd;
}

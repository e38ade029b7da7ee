#pragma once
// The state of one run of the tool, one per process: what the subsystems
// remember between their calls, grouped by the subsystem that keeps it, and
// the platform the run works on (programs, shell, time, flash devices).
//
// Records only, no behaviour: every subsystem reaches its own record
// through UPDATE_Run(). A test replaces the platform's functions or the
// limits here and puts everything back with UPDATE_ResetRun().
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "build_config.h"
#include "common/self_exe.h"
#include "common/text_sizes.h"
#include "foundation/para.h"
#include "foundation/runctl.h"
#include "foundation/status_json.h"
#include "foundation/work_paths.h"

class UPDATE_MtdDevice;
struct FLASH_WRITE_OPS_S;

// What the run asks of the system. Every member is set (the system's own
// unless a test put its fake there), but pfnOpenMtd: null opens the real
// device.
struct UPDATE_PLATFORM_S {
    // Runs ppszArgv[0] with the words as its arguments as a flash writer and
    // waits for it: its exit code, or -1 (not started, or ended by a signal).
    int (*pfnRunProgram)(char* const* ppszArgv);
    // Runs the text with "/bin/sh -c" and waits: 0, the exit code (1 to
    // 255), or -1 (shell not started, or ended by a signal).
    int (*pfnRunShell)(const char* pszCmd);
    // Sleeps this long; a signal may end the sleep early.
    void (*pfnSleepMs)(uint32_t ulMs);
    // Milliseconds of a clock that never goes back.
    uint64_t (*pfnMonotonicMs)();
    // Opens an MTD device (open(2) flags) for UPDATE_OpenMtdDevice
    // (mtd/mtd_device.h); null there: the device node.
    std::unique_ptr<UPDATE_MtdDevice> (*pfnOpenMtd)(const char* pszDev, int iFlags);
};

// The system's platform: programs and shell started as child processes,
// nanosleep, CLOCK_MONOTONIC, the real MTD devices.
UPDATE_PLATFORM_S UPDATE_SystemPlatform();

// The run lock (foundation/instance.h).
struct UPDATE_RUN_LOCK_S {
    int iFd = -1;
    int iErrno = 0;
    // "UPDATE_RUN_LOCK=FD:OWNER", handed only to the update tools of this run.
    char szEntry[64] = {};
    // The lock came from the update tool that started this one.
    bool bMember = false;
};

// Limits of the watch loop, in one-second polls.
struct UPDATE_RUN_WATCH_S {
    // Polls in a row without progress after which the run counts as
    // stalled (the stall comes with the first poll past the limit).
    uint32_t ulStallPolls = 600;  // about ten minutes
    // Polls without progress during which a running flash writer still
    // counts as activity: a writer slower than this counts as stalled too.
    uint32_t ulWriterPolls = 3600;  // about an hour
};

// The update tool this run started (apply/relaunch.h).
struct UPDATE_RUN_TOOL_S {
    std::atomic<pid_t> toolPid{0};
    std::atomic<bool> bLaunching{false};
    // Whether the last pass started its packaged tool (which may then have
    // written any partition).
    bool bLaunched = false;
};

// The interrupted-update flag's bracket (bootenv/recovery.h).
struct UPDATE_RUN_BRACKET_S {
    bool bOpen = false;
    bool bFlagSet = false;
    bool bBootPartTouched = false;
    bool bRowsComplete = false;
};

// The bounds of the running HTTP download (fetch/http.h).
struct UPDATE_RUN_DOWNLOAD_S {
    // The largest package of this board (0: none known).
    std::atomic<uint64_t> ullLimit{0};
    // Whether the announced length was compared with the room left in /tmp.
    std::atomic<bool> bRoomChecked{false};
};

// The worker thread of the update (entry/worker.h).
constexpr unsigned UPDATE_RUN_ANSWER_LEN = 512;
struct UPDATE_RUN_WORKER_S {
    std::atomic<bool> bRunning{false};
    // The worker's thread, until the run joins or detaches it, and whether
    // its routine has returned.
    pthread_t thread{};
    bool bThreadHeld = false;
    std::atomic<bool> bThreadDone{false};
    // The operator's last answer at the console.
    char szAnswer[UPDATE_RUN_ANSWER_LEN] = {};
};

// The run's working directory (foundation/work_paths.h).
struct UPDATE_RUN_WORK_DIR_S {
    UPDATE_WORK_PATHS_S stPaths{};
    bool bPathsSet = false;
    // This process removes the directory when it exits.
    bool bOwner = false;
    pid_t ownerPid = 0;
    bool bRemovalRegistered = false;
    // "UPDATE_WORK_DIR=DIR:PID" for the update tools of this run; empty: none.
    char szEnvEntry[UPDATE_WORK_PATH_LEN + 64] = {};
};

// The run control (foundation/runctl.h).
struct UPDATE_RUN_CONTROL_S {
    // Why the run stops (UPDATE_STOP_NONE: it does not); set from a signal
    // handler too.
    std::atomic<int> iStopReason{UPDATE_STOP_NONE};
    // Set while the run waits for its processes before a reboot.
    std::atomic<bool> bBeforeReboot{false};
    // Held while a child is being started, until it has exec'd.
    std::mutex childStartMutex;
    std::mutex markMutex;
    std::map<pid_t, UPDATE_MARK_E> marks;
    // Every process once seen under an update tool of the run stays the
    // tool's after the tool has ended (its orphans come to this process).
    std::mutex toolSubtreeMutex;
    std::set<pid_t> toolSubtree;
};

// The version texts of the run, each at most 128 characters.
constexpr unsigned UPDATE_RUN_VERSION_LEN = 128;
struct UPDATE_RUN_VERSIONS_S {
    // Kept by each run of the version gate (package/gate.h): the device's
    // inner version and the image's public version.
    char szDevInner[UPDATE_RUN_VERSION_LEN + 1] = {};
    char szImgPub[UPDATE_RUN_VERSION_LEN + 1] = {};
    // The same as handed to the boot environment refresh
    // (UPDATE_KeepEnvVersions in bootenv/env.h).
    char szEnvInner[UPDATE_RUN_VERSION_LEN + 1] = {};
    char szEnvImagePub[UPDATE_RUN_VERSION_LEN + 1] = {};
};

// The structured status file's document (foundation/status_json.h).
struct UPDATE_RUN_STATUS_S {
    bool bActive = false;
    bool bMember = false;  // started by a run that owns the status: its end is that run's to say
    // A member keeps the run's document as it is until it writes flash (its
    // own checks of the package repeat what the run has shown already).
    bool bHeld = false;
    bool bWriteFailed = false;
    UPDATE_STATUS_PHASE_E ePhase = UPDATE_PHASE_STARTING;
    std::string kind;
    std::string device;
    uint64_t ullDone = 0;
    uint64_t ullTotal = 0;
    uint32_t ulPercent = 0;
    std::string message;
    std::deque<std::string> phaseLines;  // the current phase's last console lines
    bool bFailed = false;
    int32_t lCode = 0;
    std::string errorText;
    std::deque<std::string> errorLines;
    bool bRecoveryKnown = false;
    std::string recovery;  // empty: not set
    std::string pubVersion;
    bool bPackageKnown = false;
    bool bSigned = false;
    bool bSignatureChecked = false;
    std::string keyFingerprint;
    int64_t llStarted = 0;
    int64_t llUpdatedMs = 0;
    int64_t llLastWriteMs = 0;
    uint32_t ulLastWritePercent = 0;
    std::string path = UPDATE_BUILD_STATUS_JSON_FILE;
};

// The digests that the checks of a package compare (package/pack_digest.h),
// and the ones a download offers to the run's copy of the package with the
// identity of the file they stand for (device, inode, size, modification
// time).
constexpr unsigned UPDATE_RUN_SHA256_LEN = 32;
struct UPDATE_PACK_DIGESTS_S {
    bool bValid = false;    // every byte of the file went through, in order
    uint64_t ullBytes = 0;  // the length of the file they stand for
    uint32_t ulCrc = 0;     // the payload CRC
    bool bHasSha = false;   // aucSha holds the signature's SHA-256
    uint8_t aucSha[UPDATE_RUN_SHA256_LEN] = {};
    // The header carries no signature block, so no SHA-256 was taken: the
    // signature check refuses such a package without reading it.
    bool bNoSignBlock = false;
};
struct UPDATE_RUN_OFFER_S {
    bool bHeld = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    UPDATE_PACK_DIGESTS_S stDigests;
};

// The root file system probes of the kernel command line (flash/probes.h),
// each made once: 0 yes, -1 no.
struct UPDATE_RUN_PROBE_S {
    std::once_flag once;
    int iResult = -1;
};
struct UPDATE_RUN_ROOT_FS_S {
    UPDATE_RUN_PROBE_S stYaffs2;
    UPDATE_RUN_PROBE_S stJffs2;
    UPDATE_RUN_PROBE_S stSquashfs;
};

// How a pass takes the bytes of a regular file that is in memory
// (package/pack_digest.h): through read-only mappings of the page cache, or
// read(2) into one 256 KiB buffer. Which is faster depends on the host (the
// cost of the page faults against that of the copy); the first pass of a
// process measures both on its first windows (kMeasure) and every later pass
// takes the faster. A benchmark fixes one to show both.
enum class UPDATE_PassMode { kMeasure, kMap, kRead };

struct UPDATE_RUN_S {
    UPDATE_PLATFORM_S stPlatform = UPDATE_SystemPlatform();
    // The request of the run and the words the parser did not take.
    UPDATE_PARA_S stRequest{};
    char szExtraArgs[UPDATE_EXTRA_ARGS_LEN] = {};
    UPDATE_RUN_LOCK_S stLock;
    UPDATE_RUN_WORK_DIR_S stWorkDir;
    UPDATE_RUN_CONTROL_S stControl;
    UPDATE_RUN_WATCH_S stWatch;
    UPDATE_RUN_TOOL_S stTool;
    UPDATE_RUN_BRACKET_S stBracket;
    UPDATE_RUN_DOWNLOAD_S stDownload;
    UPDATE_RUN_WORKER_S stWorker;
    UPDATE_RUN_VERSIONS_S stVersions;
    UPDATE_RUN_ROOT_FS_S stRootFs;
    std::atomic<UPDATE_PassMode> ePassMode{UPDATE_PassMode::kMeasure};
    std::mutex offerMutex;
    UPDATE_RUN_OFFER_S stOffer;
    std::mutex statusMutex;
    UPDATE_RUN_STATUS_S stStatus;
    // The executable whose fresh copy at /tmp/busybox runs the flash
    // applets of the writing road: the running tool itself unless set (an
    // in-process driver that is not the tool names the tool).
    const char* pszAppletSource = UPDATE_SELF_EXE_LINK;
    // The flash operations the package engine's write plan runs with
    // (flash/writer.h): the system's unless set.
    const FLASH_WRITE_OPS_S* pstFlashWriteOps = nullptr;
};

// The run of this process. Never destroyed: a thread may still use it while
// the process exits.
UPDATE_RUN_S& UPDATE_Run();
// Everything back as a new process has it (the system's platform, no lock
// held, no bracket open, ...). For tests between cases: nothing else may
// use the run at the time, and descriptors it holds are not closed.
void UPDATE_ResetRun();

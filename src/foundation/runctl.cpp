#include "foundation/runctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "foundation/run_context.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the stop request is set from a signal handler");
thread_local int t_iStepDepth = 0;

UPDATE_RUN_CONTROL_S& Control() { return UPDATE_Run().stControl; }

// Waits for a child being started at this moment: afterwards it is in /proc.
void ChildStartBarrier() { std::lock_guard<std::mutex> lock(Control().childStartMutex); }

const char* const g_apszWriterNames[] = {"nandwrite", "nandwrite_mboot", "ubiupdatevol", "flashcp", "flash_eraseall"};


UPDATE_MARK_E MarkOf(pid_t pid) {
    std::lock_guard<std::mutex> lock(Control().markMutex);
    auto it = Control().marks.find(pid);
    return it == Control().marks.end() ? UPDATE_MARK_E{} : it->second;
}

void OnStopSignal(int iSig) { UPDATE_RequestStop(iSig); }

// The flash devices a writer opens: /dev/mtdN, /dev/mtdblockN, /dev/ubiN, /dev/ubiN_M.
bool IsFlashDevice(const char* pszTarget) {
    return std::strncmp(pszTarget, "/dev/mtd", 8) == 0 || std::strncmp(pszTarget, "/dev/ubi", 8) == 0;
}

// The access mode of an open descriptor, from the octal "flags:" line of fdinfo.
bool OpenForWriting(pid_t pid, const char* pszFd) {
    char szPath[64];
    text::Format(szPath, sizeof(szPath), "/proc/%d/fdinfo/%s", static_cast<int>(pid), pszFd);
    UniqueFile f(std::fopen(szPath, "re"));
    if (!f) return false;
    char szLine[128];
    while (std::fgets(szLine, sizeof(szLine), f.get())) {
        unsigned long ulFlags = 0;
        if (std::sscanf(szLine, "flags: %lo", &ulFlags) == 1) return (ulFlags & O_ACCMODE) != O_RDONLY;
    }
    return false;
}

const char* BaseName(const std::string& path) {
    std::size_t pos = path.rfind('/');
    return path.c_str() + (pos == std::string::npos ? 0 : pos + 1);
}

bool IsWriterName(const std::string& word) {
    const char* pszBase = BaseName(word);
    for (const char* pszName : g_apszWriterNames) {
        if (std::strcmp(pszBase, pszName) == 0) return true;
    }
    return false;
}

struct ProcEntry {
    pid_t ppid;
    char state;
};

// Every process of the system with its parent and state, from /proc.
std::map<pid_t, ProcEntry> ReadProcTable() {
    std::map<pid_t, ProcEntry> table;
    DIR* d = opendir("/proc");
    if (!d) return table;
    while (dirent* e = readdir(d)) {
        char* pszEnd = nullptr;
        long lPid = std::strtol(e->d_name, &pszEnd, 10);
        if (!pszEnd || *pszEnd != '\0' || lPid <= 0) continue;
        char szPath[64];
        text::Format(szPath, sizeof(szPath), "/proc/%ld/stat", lPid);
        UniqueFile f(std::fopen(szPath, "re"));
        if (!f) continue;
        char szStat[512] = {};
        if (!std::fgets(szStat, sizeof(szStat), f.get())) continue;
        // The command name may hold blanks and parentheses: fields follow the last ')'.
        const char* p = std::strrchr(szStat, ')');
        long lPpid = 0;
        char cState = 0;
        if (p && std::sscanf(p + 1, " %c %ld", &cState, &lPpid) == 2) {
            table[static_cast<pid_t>(lPid)] = ProcEntry{static_cast<pid_t>(lPpid), cState};
        }
    }
    closedir(d);
    return table;
}

std::vector<std::string> ReadCmdline(pid_t pid) {
    std::vector<std::string> argv;
    char szPath[64];
    text::Format(szPath, sizeof(szPath), "/proc/%d/cmdline", static_cast<int>(pid));
    UniqueFile f(std::fopen(szPath, "re"));
    if (!f) return argv;
    char szBuf[1024];
    std::size_t n = std::fread(szBuf, 1, sizeof(szBuf), f.get());
    std::string word;
    for (std::size_t i = 0; i < n && argv.size() < 2; ++i) {
        if (szBuf[i] == '\0') {
            argv.push_back(word);
            word.clear();
        } else {
            word.push_back(szBuf[i]);
        }
    }
    if (!word.empty() && argv.size() < 2) argv.push_back(word);
    return argv;
}

uint64_t NowMs() { return UPDATE_Run().stPlatform.pfnMonotonicMs(); }

void Nap() { UPDATE_Run().stPlatform.pfnSleepMs(100); }

bool AnyWriter(const std::vector<UPDATE_CHILD_S>& children) {
    for (const auto& c : children) {
        if (c.bWriter) return true;
    }
    return false;
}


// Everything under an update tool of the run is left to that tool when the
// run stops for a termination signal and before a reboot; a stall ends
// what does not write, under the tool too.
bool KeepToolSubtree() { return Control().iStopReason.load() > 0 || Control().bBeforeReboot.load(); }

// Never cut off: a writer and, as above, what runs under an update tool.
bool IsProtected(const UPDATE_CHILD_S& c) { return c.bWriter || (c.bUnderTool && KeepToolSubtree()); }

bool AnyProtected(const std::vector<UPDATE_CHILD_S>& children) {
    for (const auto& c : children) {
        if (IsProtected(c)) return true;
    }
    return false;
}


bool SeenUnderTool(pid_t pid, bool bNow) {
    std::lock_guard<std::mutex> lock(Control().toolSubtreeMutex);
    if (bNow) {
        Control().toolSubtree.insert(pid);
        return true;
    }
    return Control().toolSubtree.count(pid) != 0;
}

// Said once per wait: the device stays up until the writer is done.
// The program that writes is named rather than the update tool above it.
void NoteWriters(const std::vector<UPDATE_CHILD_S>& children, bool* pbNoted) {
    if (*pbNoted) return;
    const UPDATE_CHILD_S* pstNamed = nullptr;
    for (const auto& c : children) {
        if (c.bWriter && (!pstNamed || (pstNamed->bTool && !c.bTool))) pstNamed = &c;
    }
    if (!pstNamed) return;
    UPDATE_LOG("flash writer %d still running, waiting for it to end\n", static_cast<int>(pstNamed->iPid));
    *pbNoted = true;
}

// One look at the run's processes while waiting for them to end. Says the
// first writer it sees once and keeps when a writer was last seen running.
struct RunWait {
    std::vector<UPDATE_CHILD_S> children;
    bool bNoted = false;
    uint64_t ullLastWriterMs = NowMs();

    // False when no process of the run is left.
    bool Look() {
        children = UPDATE_ListRunChildren();
        if (children.empty()) return false;
        if (AnyProtected(children)) ullLastWriterMs = NowMs();
        NoteWriters(children, &bNoted);
        return true;
    }
    bool GraceOver() const {
        return NowMs() - ullLastWriterMs >= uint64_t{UPDATE_CHILD_GRACE_SECONDS} * 1000;
    }
};

}  // namespace

void UPDATE_RequestStop(int iReason) {
    int iNone = UPDATE_STOP_NONE;
    Control().iStopReason.compare_exchange_strong(iNone, iReason);
}

int UPDATE_StopReason() { return Control().iStopReason.load(); }

UPDATE_StepScope::UPDATE_StepScope() { ++t_iStepDepth; }
UPDATE_StepScope::~UPDATE_StepScope() { --t_iStepDepth; }

bool UPDATE_MayStartChild() { return t_iStepDepth == 0 || Control().iStopReason.load() == UPDATE_STOP_NONE; }

std::unique_lock<std::mutex> UPDATE_LockChildStart() { return std::unique_lock<std::mutex>(Control().childStartMutex); }

void UPDATE_CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The handler reaches the run context: made now, never in the handler.
    (void)UPDATE_Run();
    for (int iSig : {SIGTERM, SIGINT, SIGHUP}) sigaction(iSig, &sa, nullptr);
}

void UPDATE_AdoptOrphans() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void UPDATE_MarkChild(pid_t iPid, UPDATE_MARK_E eMark) {
    std::lock_guard<std::mutex> lock(Control().markMutex);
    Control().marks[iPid] = eMark;
}

void UPDATE_UnmarkChild(pid_t iPid) {
    std::lock_guard<std::mutex> lock(Control().markMutex);
    Control().marks.erase(iPid);
}

bool UPDATE_HoldsFlashForWriting(pid_t iPid) {
    char szDir[64];
    text::Format(szDir, sizeof(szDir), "/proc/%d/fd", static_cast<int>(iPid));
    DIR* d = opendir(szDir);
    if (!d) return false;
    bool bWriting = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char szLink[96];
        char szTarget[64] = {};
        text::Format(szLink, sizeof(szLink), "%s/%s", szDir, e->d_name);
        ssize_t n = readlink(szLink, szTarget, sizeof(szTarget) - 1);
        if (n <= 0) continue;
        szTarget[n] = '\0';
        if (IsFlashDevice(szTarget) && OpenForWriting(iPid, e->d_name)) {
            bWriting = true;
            break;
        }
    }
    closedir(d);
    return bWriting;
}

bool UPDATE_IsFlashWriter(const std::vector<std::string>& argv) {
    if (!argv.empty() && IsWriterName(argv[0])) return true;
    return argv.size() > 1 && IsWriterName(argv[1]);
}

std::vector<UPDATE_CHILD_S> UPDATE_ListRunChildren() {
    std::map<pid_t, ProcEntry> table = ReadProcTable();
    std::multimap<pid_t, pid_t> kids;  // parent -> child
    for (const auto& [pid, entry] : table) kids.emplace(entry.ppid, pid);

    // Walk down from this process; a writer's descendants write with it.
    struct Walk {
        pid_t parent;
        bool bUnderWriter;
        bool bUnderTool;
    };
    std::vector<UPDATE_CHILD_S> out;
    std::vector<Walk> frontier = {{getpid(), false, false}};
    while (!frontier.empty()) {
        const Walk walk = frontier.back();
        frontier.pop_back();
        auto range = kids.equal_range(walk.parent);
        for (auto it = range.first; it != range.second; ++it) {
            pid_t pid = it->second;
            char cState = table[pid].state;
            if (cState == 'Z' || cState == 'X') continue;
            const UPDATE_MARK_E eMark = MarkOf(pid);
            const bool bTool = eMark == UPDATE_MARK_TOOL;
            bool bWriter = walk.bUnderWriter || eMark == UPDATE_MARK_WRITER ||
                           UPDATE_IsFlashWriter(ReadCmdline(pid)) || UPDATE_HoldsFlashForWriting(pid);
            const bool bUnderTool = SeenUnderTool(pid, walk.bUnderTool || bTool);
            out.push_back(UPDATE_CHILD_S{pid, walk.parent, bWriter, false, bTool, bUnderTool});
            frontier.push_back(Walk{pid, bWriter, bUnderTool});
        }
    }
    // Mark every ancestor of a writer inside the run.
    std::map<pid_t, std::size_t> index;
    for (std::size_t i = 0; i < out.size(); ++i) index[out[i].iPid] = i;
    for (const auto& c : out) {
        if (!c.bWriter) continue;
        for (auto it = index.find(c.iParentPid); it != index.end(); it = index.find(out[it->second].iParentPid)) {
            if (out[it->second].bHoldsWriter) break;
            out[it->second].bHoldsWriter = true;
        }
    }
    // An update tool of the run writes while a writer runs under it.
    for (auto& c : out) {
        if (c.bHoldsWriter && c.bTool) c.bWriter = true;
    }
    return out;
}

bool UPDATE_FlashWriterRunning() { return AnyWriter(UPDATE_ListRunChildren()); }

void UPDATE_EndRunChildren() {
    ChildStartBarrier();
    std::set<pid_t> asked;
    RunWait wait;
    while (wait.Look()) {
        bool bGraceOver = wait.GraceOver();
        for (const auto& c : wait.children) {
            // A stop request reaches an update tool of the run alone; what
            // runs under it is its own to wait for.
            if (IsProtected(c) && !c.bTool) continue;
            if (asked.insert(c.iPid).second) kill(c.iPid, SIGTERM);
            if (bGraceOver && !c.bHoldsWriter) kill(c.iPid, SIGKILL);
        }
        Nap();
    }
}

void UPDATE_WaitRunChildren() {
    ChildStartBarrier();
    struct BeforeReboot {
        BeforeReboot() { Control().bBeforeReboot.store(true); }
        ~BeforeReboot() { Control().bBeforeReboot.store(false); }
    } beforeReboot;
    RunWait wait;
    while (wait.Look()) {
        if (wait.GraceOver()) {
            UPDATE_EndRunChildren();
            return;
        }
        Nap();
    }
}

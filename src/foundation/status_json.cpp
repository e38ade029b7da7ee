#include "foundation/status_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "build_config.h"
#include "common/replace_file.h"
#include "common/json_text.h"
#include "common/replace_file.h"
#include "common/result_codes.h"
#include "common/unique_fd.h"
#include "foundation/work_paths.h"
#include "foundation/instance.h"
#include "foundation/log.h"
#include "foundation/run_context.h"

namespace {

// A tool that the run starts itself (the relaunched packaged tool) finds
// these in its environment: it belongs to that run's status.
constexpr const char* kStartEnv = "UPDATE_STATUS_STARTED";
constexpr const char* kRecoveryEnv = "UPDATE_STATUS_RECOVERY";
constexpr std::size_t kFailureLines = 8;   // console lines kept for a failure's detail
constexpr std::size_t kMaxLineBytes = 512;
constexpr int64_t kMillisPerSecond = 1000;

const char* const kPhaseNames[] = {"starting",         "download",      "verification", "stopping",
                                   "writing",          "read_back",     "boot_environment",
                                   "customization",    "done",          "failed"};
static_assert(sizeof(kPhaseNames) / sizeof(kPhaseNames[0]) == UPDATE_PHASE_FAILED + 1);

using Status = UPDATE_RUN_STATUS_S;

Status& StatusDoc() { return UPDATE_Run().stStatus; }
std::mutex& StatusMutex() { return UPDATE_Run().statusMutex; }

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / 1000000;
}

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / 1000000;
}

std::string TimeText(int64_t llSeconds) {
    std::time_t t = static_cast<std::time_t>(llSeconds);
    std::tm stTm{};
    gmtime_r(&t, &stTm);
    char sz[32];
    std::strftime(sz, sizeof(sz), "%Y-%m-%dT%H:%M:%SZ", &stTm);
    return sz;
}

std::string OrNull(const std::string& text) { return text.empty() ? "null" : json::Quote(text); }

std::string Lines(const std::deque<std::string>& lines) {
    std::string out = "[";
    for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? "," : "") + json::Quote(lines[k]);
    return out + "]";
}

std::string Render(const Status& st) {
    json::ObjectText out;
    out.Member("version", std::to_string(UPDATE_STATUS_SCHEMA_VERSION));
    out.Member("phase", json::Quote(kPhaseNames[st.ePhase]));
    out.Member("kind", OrNull(st.kind));
    out.Member("device", OrNull(st.device));
    out.Member("bytes_done", std::to_string(st.ullDone));
    out.Member("bytes_total", std::to_string(st.ullTotal));
    out.Member("percent", std::to_string(st.ulPercent));
    out.Member("message", OrNull(st.message));
    if (st.bFailed) {
        out.Member("error", "{\"code\": " + std::to_string(st.lCode) + ", \"exit_status\": " +
                           std::to_string(static_cast<uint8_t>(st.lCode)) + ", \"text\": " +
                           json::Quote(st.errorText) + ", \"log\": " + Lines(st.errorLines) + "}");
    } else {
        out.Member("error", "null");
    }
    out.Member("recovery_at_start", st.bRecoveryKnown ? OrNull(st.recovery) : "null");
    if (st.bPackageKnown) {
        out.Member("package", "{\"version\": " + OrNull(st.pubVersion) + ", \"signed\": " +
                             (st.bSigned ? "true" : "false") + ", \"key_fingerprint\": " +
                             OrNull(st.keyFingerprint) + ", \"signature_checked\": " +
                             (st.bSignatureChecked ? "true" : "false") + "}");
    } else {
        out.Member("package", "null");
    }
    out.Member("started", json::Quote(TimeText(st.llStarted)));
    out.Member("updated", json::Quote(TimeText(st.llUpdatedMs / kMillisPerSecond)));
    return out.Text();
}

// The value the progress file holds now (a relaunched tool writes it too);
// the last one reported here when it cannot be read.
uint32_t RateFileValue(uint32_t ulReported) {
    UniqueFd fd(OpenRegularFile(UPDATE_RATE_FILE, O_RDONLY));
    char sz[16] = {};
    ssize_t n = fd ? read(fd.get(), sz, sizeof(sz) - 1) : -1;
    if (n <= 0) return ulReported;
    char* pszEnd = nullptr;
    unsigned long ul = std::strtoul(sz, &pszEnd, 10);
    if (pszEnd == sz || ul > 101) return ulReported;
    return static_cast<uint32_t>(ul);
}

// Writes the document now; a failure is logged once per run. Called with
// the mutex held; the log line goes to the log file only (the console hook
// would come back here).
void WriteLocked() {
    Status& st = StatusDoc();
    if (!st.bActive || st.bHeld) return;
    st.llUpdatedMs = NowMs();
    st.ulPercent = RateFileValue(st.ulPercent);
    st.llLastWriteMs = MonotonicMs();
    st.ulLastWritePercent = st.ullTotal ? static_cast<uint32_t>(st.ullDone * 100 / st.ullTotal) : 0;
    std::string text = Render(st);
    if (ReplaceFileText(st.path.c_str(), text.c_str(), 0644, false) == ReplaceResult::kOk) return;
    if (st.bWriteFailed) return;
    st.bWriteFailed = true;
    UPDATE_LOG_FILE("status file %s cannot be written: %s\n", st.path.c_str(), std::strerror(errno));
}

std::string Trimmed(const std::string& line) {
    std::size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    std::size_t e = line.find_last_not_of(" \t\r\n");
    std::string out = line.substr(b, e - b + 1);
    if (out.size() > kMaxLineBytes) out.resize(kMaxLineBytes);
    return out;
}

void SetFailedLocked(int32_t lCode) {
    Status& st = StatusDoc();
    if (!st.bFailed) st.errorLines = st.phaseLines;
    st.bHeld = false;
    st.bFailed = true;
    st.ePhase = UPDATE_PHASE_FAILED;
    st.lCode = lCode;
    st.errorText = UPDATE_ResultCodeText(lCode);
}

}  // namespace

void UPDATE_StatusStart(const char* pszRecoveryAtStart) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    st.bActive = true;
    st.bRecoveryKnown = true;
    const char* pszStarted = UPDATE_IsRunMember() ? std::getenv(kStartEnv) : nullptr;
    if (pszStarted) {
        // The run that started this tool owns the status and its end.
        st.bMember = true;
        st.bHeld = true;
        st.llStarted = std::strtoll(pszStarted, nullptr, 10);
        const char* pszFlag = std::getenv(kRecoveryEnv);
        st.recovery = pszFlag ? pszFlag : "";
    } else {
        st.llStarted = NowMs() / kMillisPerSecond;
        st.recovery = pszRecoveryAtStart ? pszRecoveryAtStart : "";
        // Called before the worker thread starts: nothing else reads the
        // environment yet.
        (void)setenv(kStartEnv, std::to_string(st.llStarted).c_str(), 1);
        (void)setenv(kRecoveryEnv, st.recovery.c_str(), 1);
    }
    WriteLocked();
}

void UPDATE_StatusPhase(UPDATE_STATUS_PHASE_E ePhase, const char* pszKind, const char* pszDevice, uint64_t ullTotal) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    if (st.bFailed) return;  // a failed run says so to the end
    if (st.bMember && ePhase <= UPDATE_PHASE_STOPPING) return;
    st.bHeld = false;
    bool bSameStep = ePhase == st.ePhase && st.kind == (pszKind ? pszKind : "") &&
                     st.device == (pszDevice ? pszDevice : "");
    if (!bSameStep) st.phaseLines.clear();
    st.ePhase = ePhase;
    st.kind = pszKind ? pszKind : "";
    st.device = pszDevice ? pszDevice : "";
    st.ullDone = 0;
    st.ullTotal = ullTotal;
    WriteLocked();
}

void UPDATE_StatusStep(UPDATE_STATUS_PHASE_E ePhase) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    if (st.bFailed || st.ePhase == ePhase) return;
    st.ePhase = ePhase;
    st.ullDone = 0;
    WriteLocked();
}

void UPDATE_StatusBytes(uint64_t ullDone, uint64_t ullTotal) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    if (st.bFailed) return;
    bool bChanged = ullDone != st.ullDone || ullTotal != st.ullTotal;
    st.ullDone = ullDone;
    st.ullTotal = ullTotal;
    if (!bChanged) return;
    // While bytes move: one rewrite per percent or per second, and the last one.
    uint32_t ulPercent = ullTotal ? static_cast<uint32_t>(ullDone * 100 / ullTotal) : 0;
    bool bDue = ulPercent != st.ulLastWritePercent || MonotonicMs() - st.llLastWriteMs >= kMillisPerSecond ||
                (ullTotal != 0 && ullDone == ullTotal);
    if (bDue) WriteLocked();
}

void UPDATE_StatusPercent(uint32_t ulPercent) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    if (StatusDoc().ulPercent == ulPercent) return;
    StatusDoc().ulPercent = ulPercent;
    WriteLocked();
}

void UPDATE_StatusConsole(const std::string& line) {
    std::string text = Trimmed(line);
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    st.message = text;
    st.phaseLines.push_back(text);
    if (st.phaseLines.size() > kFailureLines) st.phaseLines.pop_front();
    WriteLocked();
}

void UPDATE_StatusPackage(const char* pszPubVersion, bool bSigned, const char* pszKeyFingerprint,
                          bool bSignatureChecked) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    st.bPackageKnown = true;
    st.pubVersion = pszPubVersion ? pszPubVersion : "";
    st.bSigned = bSigned;
    st.keyFingerprint = bSigned && pszKeyFingerprint ? pszKeyFingerprint : "";
    st.bSignatureChecked = bSigned && bSignatureChecked;
    WriteLocked();
}

void UPDATE_StatusDone() {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Status& st = StatusDoc();
    if (st.bFailed || st.bMember) return;
    st.ePhase = UPDATE_PHASE_DONE;
    st.kind.clear();
    st.device.clear();
    st.ullDone = 0;
    st.ullTotal = 0;
    WriteLocked();
}

void UPDATE_StatusFailed(int32_t lCode) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    // A failure reported with its code keeps it against a later general one.
    if (StatusDoc().bFailed && (StatusDoc().lCode == lCode || lCode == -1)) return;
    SetFailedLocked(lCode);
    WriteLocked();
}

std::string UPDATE_StatusText() {
    std::lock_guard<std::mutex> lock(StatusMutex());
    return Render(StatusDoc());
}

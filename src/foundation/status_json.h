#pragma once
// The structured status file: one JSON object (docs/update-status.schema.json)
// that tells the device's other programs which phase of an update runs, how
// far it is, why it failed and whether the last update was interrupted. It
// is replaced whole at every phase change and, while bytes move, at most
// once per percent or second; the plain status files are unchanged by it.
// Nothing here fails the update: a file that cannot be written is logged
// once and the run goes on.
#include <cstdint>
#include <string>

enum UPDATE_STATUS_PHASE_E : uint32_t {
    UPDATE_PHASE_STARTING = 0,
    UPDATE_PHASE_DOWNLOAD,
    UPDATE_PHASE_VERIFICATION,
    UPDATE_PHASE_STOPPING,
    UPDATE_PHASE_WRITING,
    UPDATE_PHASE_READ_BACK,
    UPDATE_PHASE_BOOT_ENVIRONMENT,
    UPDATE_PHASE_CUSTOMIZATION,
    UPDATE_PHASE_DONE,
    UPDATE_PHASE_FAILED,
};

// The layout's version: a reader that finds a larger one knows the layout changed.
constexpr uint32_t UPDATE_STATUS_SCHEMA_VERSION = 1;

// The file is written at the run context's stStatus.path: the build's path
// unless a test set another.

// The start of a run (the recovery flag's value as the run found it; null
// when it was not set). A tool started by the run (the relaunched packaged
// tool) takes the start time and the flag of the run that started it, and
// leaves the run's document as it is until it writes flash or fails: its
// own checks of the package are not shown again, and its end is the run's
// to report.
void UPDATE_StatusStart(const char* pszRecoveryAtStart);
// A new phase; kind and device name what it writes (null: none), ullTotal
// its bytes (0: unknown). The byte count starts at 0.
void UPDATE_StatusPhase(UPDATE_STATUS_PHASE_E ePhase, const char* pszKind = nullptr, const char* pszDevice = nullptr,
                        uint64_t ullTotal = 0);
// A step of the current write (writing, read_back) on the same kind and
// device: the byte count starts again at 0 of the same total.
void UPDATE_StatusStep(UPDATE_STATUS_PHASE_E ePhase);
// Bytes of the phase done so far (and its total, when it became known).
void UPDATE_StatusBytes(uint64_t ullDone, uint64_t ullTotal);
// The value the progress file was given.
void UPDATE_StatusPercent(uint32_t ulPercent);
// A console line of the log.
void UPDATE_StatusConsole(const std::string& line);
// What the package is: its public version, whether it carries a signature
// and by which key (its fingerprint), and whether this device checked that
// signature against a key it trusts.
void UPDATE_StatusPackage(const char* pszPubVersion, bool bSigned, const char* pszKeyFingerprint,
                          bool bSignatureChecked);
// The end: "done", or "failed" with the failure code and the last console
// line as its text.
void UPDATE_StatusDone();
void UPDATE_StatusFailed(int32_t lCode);

// The document as it would be written now (tests).
std::string UPDATE_StatusText();

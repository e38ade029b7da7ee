#pragma once
// The outcome of a run as the device keeps it: the result report and the
// record of a full update.

struct UPDATE_PARA_S;

// Final per-kind result report of a successful run.
void UPDATE_ReportResult(const UPDATE_PARA_S* pstPara);

// Writes the short record of a full update (previous and new version, date).
void UPDATE_WriteRecordLog(const char* pszPackVersion);

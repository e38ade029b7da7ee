#include "apply/job.h"

namespace {
const UPDATE_FILE_S kAbsentFile{};
}

const UPDATE_FILE_S& UPDATE_ToolFile(const UPDATE_FILE_TABLE_S& stTable) {
    if (!g_pstFlashLayout->stActivex.pszDev) return kAbsentFile;
    return stTable.Slot(UPDATE_ToolSlot(*g_pstFlashLayout));
}

const UPDATE_FILE_S& UPDATE_OemFile(const UPDATE_FILE_TABLE_S& stTable) {
    if (!g_pstFlashLayout->stActivex.pszDev) return kAbsentFile;
    return stTable.Slot(UPDATE_OemSlot(*g_pstFlashLayout));
}

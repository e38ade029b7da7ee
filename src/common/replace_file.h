#pragma once
// Whole-file replacement of the small status files that other programs poll:
// a reader sees the old text or the new one, never an empty or cut file.
#include <sys/types.h>

enum class ReplaceResult {
    kOk,
    kOpenFailed,   // the target cannot be created or replaced (no temporary file, or no rename)
    kWriteFailed,  // the text could not be written (a full file system)
};

// Writes the text to a temporary file in the target's directory and renames
// it over the target. On failure the temporary file is removed and the
// target is left as it was. bSync: the text reaches the device before the
// rename (O_SYNC).
ReplaceResult ReplaceFileText(const char* pszPath, const char* pszText, mode_t mode, bool bSync);

// For when no new file can be written (a full file system): rewrites an
// existing target in place, reusing its allocation, and cuts it to the new
// length. Never creates the file. Returns true when the target holds the text.
bool OverwriteFileText(const char* pszPath, const char* pszText);

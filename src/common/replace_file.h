#pragma once
// Whole-file replacement of the small status files that other programs poll:
// a reader sees the old text or the new one, never an empty or cut file.
#include <sys/types.h>

enum class ReplaceResult {
    kOk,
    kOpenFailed,   // the target cannot be created or replaced (no temporary file, or no rename)
    kWriteFailed,  // the text could not be written (a full file system)
};

// Writes the text to a temporary file in the target's directory (a random
// name, created with O_EXCL | O_NOFOLLOW, mode without group and other
// write) and renames it over the target, whatever stands there (a file, a
// symbolic link, a directory, another user's file) and without following it. On failure the temporary file is removed and the
// target is left as it was. bSync: the text reaches the device before the
// rename (O_SYNC).
ReplaceResult ReplaceFileText(const char* pszPath, const char* pszText, mode_t mode, bool bSync);

// Opens a status file only when it is a regular file, without ever blocking
// (a FIFO or a device standing at the path is not opened for good) and never
// through a symbolic link; for writing, only a file of the effective user:
// the descriptor, or -1 with errno (EINVAL for anything but a regular file,
// ELOOP for a link, EPERM for another user's file).
// iFlags are open's; O_NONBLOCK and O_CLOEXEC are added.
int OpenRegularFile(const char* pszPath, int iFlags, mode_t mode = 0);

// For when no new file can be written (a full file system): rewrites an
// existing target in place, reusing its allocation, and cuts it to the new
// length. Never creates the file, and writes nothing but a regular file.
// Returns true when the target holds the text.
bool OverwriteFileText(const char* pszPath, const char* pszText);

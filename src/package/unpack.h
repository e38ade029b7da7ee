#pragma once
// Copying one member of a package out into a file of its own (the packaged
// update tool, the customization archive).
#include <sys/types.h>

#include <cstdint>

// Copies FileLength bytes from FileOffset of the package into
// pszUnpackFileName, created or truncated with permission bits 0777 (before
// the umask). A member that runs past the end of the package is copied up to
// that end. 0 on success, -1 on any failure.
int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName);

// The same from the package open on iBinFd (pszBinFile names it in the log
// lines) into pszUnpackFileName created fresh: whatever stood at that name
// (a planted file, a symbolic link) is removed first, and the new file is
// made exclusively, never through a link, with exactly mode.
int UPDATE_UnpackFromFd(int iBinFd, const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                        const char* pszUnpackFileName, mode_t mode);

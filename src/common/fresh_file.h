#pragma once
// Working files that no other process can have prepared: each one is created
// by this process, exclusively, never through a symbolic link, with the
// narrowest mode that serves, after whatever stood at its name was removed.
// In a sticky directory such as /tmp, a file created so by root can then be
// neither replaced nor written by anyone else.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Writes all ulLen bytes at the descriptor's offset, going on after partial
// writes and interruptions; false with errno on failure (EIO for a write
// that takes nothing).
bool WriteAll(int iFd, const uint8_t* pucBuf, std::size_t ulLen);

// Unlinks pszPath and leaves errno as it was: the clean-up of a temporary
// name on a failure road, which must not hide why it failed.
void UnlinkKeepingErrno(const char* pszPath);

// Removes whatever stands at pszPath without following a symbolic link at
// it or anywhere below it: a file, a link or a FIFO is unlinked, a directory
// is emptied (through descriptors opened with O_NOFOLLOW, so that nothing
// outside it is touched) and removed. 0, also when nothing stood there; -1
// with errno when something is left.
int RemoveFreshName(const char* pszPath);

// Removes whatever stands at pszPath (as RemoveFreshName) and creates a new file there with O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC, iAccess (O_WRONLY or O_RDWR) and exactly mode. The
// descriptor, or -1 with errno.
int CreateFreshFile(const char* pszPath, int iAccess, mode_t mode);

// Creates a new file beside pszPath under a name of its own (pszPath, ".",
// the process id and a random suffix), as CreateFreshFile does; the name goes
// to *pName. The descriptor, or -1 with errno.
int CreateFreshTemp(const char* pszPath, int iAccess, mode_t mode, std::string* pName);

// rename(pszFrom, pszTo), and when a directory stands at pszTo, that
// directory removed first (as RemoveFreshName): whatever was at pszTo is
// replaced, never followed or written through. 0, or -1 with errno.
int RenameOver(const char* pszFrom, const char* pszTo);

// Copies every byte of the file open on iIn (from its offset 0 to its end)
// to iOut, which must be empty. 0 and the byte count, or -1 with errno.
int CopyFileBytes(int iIn, int iOut, uint64_t* pullBytes);

// Writes a fresh copy of the file open on iIn to pszPath: into a temporary
// file beside it first, renamed over pszPath once it is whole, so that
// nobody ever sees a half-written file at that name. The descriptor of the
// new file (open for reading and writing), or -1 with errno.
int WriteFreshCopy(int iIn, const char* pszPath, mode_t mode);

#pragma once
// Terminate-on-failure I/O shared by the flash applets: each operation either
// succeeds or prints its "update: " message on standard error and ends the
// process with exit status 1.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/page_buffer.h"

// open(2) with permission bits 0666; returns the descriptor.
int APPLET_Open(const char* pszPath, int iFlags);
// lseek(2); returns the new offset.
off_t APPLET_Seek(int iFd, off_t lOffset, int iWhence);
// Reads exactly n bytes (retrying interrupted reads); fewer is a short read.
void APPLET_ReadFull(int iFd, void* pBuf, std::size_t n);
// Writes until n bytes are written or an error occurs, retrying interrupted
// writes. Returns the count written, or the error result when nothing was
// written; the caller judges the count.
ssize_t APPLET_WriteFull(int iFd, const void* pBuf, std::size_t n);
// The result of an MTD device request (mtd/mtd_device.h): returned when it
// succeeded; on failure "ioctl REQUEST failed" with errno's text.
int APPLET_CheckRequest(int iRet, uint32_t ulRequest);
// A page-aligned I/O buffer of n > 0 bytes; never empty.
PageBuffer APPLET_PageBuffer(std::size_t n);

// Writes a text to standard output and flushes every output stream.
void APPLET_ShowProgress(const char* pszText);

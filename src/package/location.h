#pragma once
// Where a package lies: on a memory-backed file system or not, and in which
// directory.
#include <cstddef>
#include <cstdint>

constexpr uint32_t UPDATE_TMPFS_MAGIC = 0x01021994;
constexpr uint32_t UPDATE_RAMFS_MAGIC = 0x858458F6;
constexpr const char* UPDATE_PACK_NAME = "Program.bin";

// 1 when the file lies on tmpfs or ramfs; 0 otherwise or when its file
// system cannot be determined.
int UPDATE_IsInMemFs(const char* pszPath);

// 1 when the package must be copied to /tmp/Program.bin before the packaged
// tool is run on it, 0 when it can stay where it is.
int UPDATE_NeedRelocate(const char* pszPath);

// The bytes this process may still write under /tmp (statfs f_bavail times
// f_bsize); false when /tmp cannot be asked.
bool UPDATE_TmpFreeBytes(uint64_t* pullFree);

struct FLASH_LAYOUT_S;
// The largest package the board can take: the 4096-byte header and every
// partition of its flash map (0 when the board has no map).
uint64_t UPDATE_LargestPackage(const FLASH_LAYOUT_S* pstLayout);

// The part of the path in front of its first "Program.bin", trailing "/"
// included ("." when nothing stands in front), NUL-terminated in pszDir of
// ulDirSize bytes. 0, or -1 when the path has no "Program.bin" or the
// directory does not fit.
int UPDATE_GetPackDir(const char* pszPath, char* pszDir, std::size_t ulDirSize);

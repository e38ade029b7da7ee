#include "package/location.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "foundation/shell.h"
#include "board/layout.h"
#include "package/pack_format.h"

int UPDATE_IsInMemFs(const char* pszPath) {
    struct statfs stFs {};
    if (::statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.\n", pszPath, std::strerror(errno));
        return 0;
    }
    // f_type is a signed word on 32-bit targets, where the ramfs number reads
    // as negative: compare its 32 bits.
    uint32_t ulType = static_cast<uint32_t>(stFs.f_type);
    if (ulType == UPDATE_TMPFS_MAGIC || ulType == UPDATE_RAMFS_MAGIC) return 1;
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath,
               static_cast<unsigned long>(ulType), static_cast<unsigned long>(UPDATE_TMPFS_MAGIC),
               static_cast<unsigned long>(UPDATE_RAMFS_MAGIC));
    return 0;
}

int UPDATE_NeedRelocate(const char* pszPath) {
    if (std::strcmp(pszPath, UPDATE_PACKAGE_TMP_PATH) == 0) return 0;
    return UPDATE_IsInMemFs(pszPath) == 1 ? 0 : 1;
}

int UPDATE_GetPackDir(const char* pszPath, char* pszDir, std::size_t ulDirSize) {
    if (ulDirSize <= 1) return -1;
    const char* pszName = std::strstr(pszPath, UPDATE_PACK_NAME);
    if (!pszName) {
        UPDATE_LOG("update invalid bin file %s (no %s).\n", pszPath, UPDATE_PACK_NAME);
        return -1;
    }
    std::size_t n = static_cast<std::size_t>(pszName - pszPath);
    if (n >= ulDirSize) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).\n", pszPath,
                   static_cast<unsigned>(n), static_cast<unsigned>(ulDirSize - 1));
        return -1;
    }
    if (n == 0) {
        std::memcpy(pszDir, ".", 2);
    } else {
        std::memcpy(pszDir, pszPath, n);
        pszDir[n] = '\0';
    }
    return 0;
}

bool UPDATE_TmpFreeBytes(uint64_t* pullFree) {
    struct statfs st {};
    if (statfs("/tmp", &st) != 0) return false;
    *pullFree = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    return true;
}

uint64_t UPDATE_LargestPackage(const FLASH_LAYOUT_S* pstLayout) {
    if (!pstLayout || !pstLayout->pstChipMap) return 0;
    uint64_t ullSum = PACK_HEAD_SIZE;
    for (unsigned uPos = FLASH_POS_CHIP + 1; uPos < FLASH_CHIP_PART_NUM; ++uPos) {
        ullSum += pstLayout->pstChipMap[uPos].ulSize;
    }
    return ullSum;
}

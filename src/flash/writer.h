#pragma once
// The partition writer: puts one image, a byte range of a file, into one flash
// partition by running the flash programs as child processes.
//
// Planning (which commands, in which order) is separate from running them, so
// that the command lines of every board and root file system can be checked
// without touching a device.
//
// Results in flash/: an operation returns 0 on success and -1 on a failure,
// which it has logged; a writer that ran a flash program returns the
// program's non-zero exit status where that status is the failure (the
// erase). A read-back's failures are told apart by the negative codes of
// flash/partition.h. The applets (flash/applets.h, flash/flashcp.h) return
// their process's exit status, as the programs they stand in for. A probe of
// a quantity returns it (-1 or 0 for none, as its comment says).
#include <cstdint>

#include "common/text_sizes.h"
#include "foundation/work_paths.h"
#include "board/layout.h"

struct NVRAM_PARA_S;

constexpr const char* FLASH_SYSTEM_BUSYBOX = "/bin/busybox";  // the system's own
constexpr const char* FLASH_NOR_CHIP_DEV = "/dev/mtd0";
constexpr const char* FLASH_RUNTIME_WIPE_CMD = "rm -rf /var/runtime/*";
constexpr unsigned FLASH_WRITE_ATTEMPTS = 10;

// The root file system probes, as UPDATE_IsRootYaffs2/Jffs2/Squashfs answer
// them (0 means yes).
struct FLASH_ROOT_FS_S {
    int iYaffs2;
    int iJffs2;
    int iSquashfs;
};

enum FLASH_PLAN_KIND_E : uint32_t {
    FLASH_PLAN_NOR = 1,           // one command, run with write attempts
    FLASH_PLAN_NAND = 2,          // erase once, then the write command with write attempts
    FLASH_PLAN_WIPE_RUNTIME = 3,  // only "rm -rf /var/runtime/*" through the shell
    FLASH_PLAN_UBI_VOLUME = 4,    // ubiupdatevol replaces the volume's contents: never erased
};

// The volume ubiupdatevol writes on a UBI-era board.
constexpr const char* FLASH_UBI_VOLUME_DEV = "/dev/ubi0_0";

struct FLASH_WRITE_PLAN_S {
    uint32_t ulKind;
    char szEraseCmd[UPDATE_PATH_LEN];  // NAND: the erase command
    char szWriteCmd[UPDATE_PATH_LEN];  // empty on NAND: erased only
    const char* pszConsoleMark;        // "MTD_PROGRAM", "MTD_BOOTLOAD" or null
    bool bSetSyncMmap;                 // "sync_mmap" = "1" after the write
    // Where the written image can be read back: NAND and UBI volume images
    // are read back after each write; NOR images (which the flashcp applet
    // verifies itself) only when another tool wrote them. The device, the
    // image's place in it and its byte range in the file.
    bool bReadBack;
    char szReadBackDev[UPDATE_PATH_LEN];
    uint64_t ullReadBackDevOffset;
    char szReadBackFile[UPDATE_PATH_LEN];
    uint32_t ulReadBackOffset;
    uint32_t ulReadBackLength;
    // The boot loader's partition: left alone when it already holds the
    // image (read back first), so that an update carrying the same boot
    // loader never has it erased.
    bool bKeepWhenInPlace;
};

// The flash operations a plan is run with besides its commands, which run
// (UPDATE_ExecCmd, UPDATE_ShellCmd) with the pauses between attempts on the
// run's platform (foundation/run_context.h).
struct FLASH_WRITE_OPS_S {
    int (*pfnSetEnv)(NVRAM_PARA_S* pstPara);
    // FLASH_ReadBackNand's answers (FLASH_READBACK_SAME, _DIFFERS at
    // *pullAt, _UNREADABLE). Null: written images are not read back.
    int (*pfnReadBack)(const char* pszDev, const char* pszFile, uint32_t ulFileOffset, uint32_t ulLength,
                       uint64_t* pullAt);
    // Whether the device holds the image at the offset already, as
    // FLASH_ReadBackImage compares it (FLASH_READBACK_SAME). Null: never.
    int (*pfnImageInPlace)(const char* pszDev, uint64_t ullDevOffset, const char* pszFile, uint32_t ulFileOffset,
                           uint32_t ulLength, uint64_t* pullAt);
    // Worn NAND blocks (FLASH_UsableBytesOf, FLASH_BlockOfImageByte,
    // FLASH_MarkBadBlock). Null: blocks are never marked bad by the writer
    // and the room is not checked again.
    uint64_t (*pfnUsableBytes)(const char* pszDev);
    int64_t (*pfnBlockOfImageByte)(const char* pszDev, uint64_t ullImageAt);
    int (*pfnMarkBad)(const char* pszDev, uint64_t ullBlockOffset);
};

// Plans of UPDATE_WriteFlash and UPDATE_WriteFlashDirect for the given layout
// (null: no special partitions). Return 0, or -1 when a command line cannot be
// built faithfully: a missing device, a device or file path holding a blank or
// a tab (the command runner splits words there), or a line too long.
int FLASH_PlanWrite(const FLASH_LAYOUT_S* pstLayout, const FLASH_ROOT_FS_S& stRoot, const char* pszDev,
                    const char* pszFile, uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
                    uint32_t ulFlashOffset, FLASH_WRITE_PLAN_S* pstPlan);
int FLASH_PlanWriteDirect(const FLASH_LAYOUT_S* pstLayout, const char* pszDev, const char* pszFile,
                          uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
                          uint32_t ulFlashOffset, FLASH_WRITE_PLAN_S* pstPlan);

// Runs a plan with its retry rule and messages; the writers' result. A NAND
// write whose read-back differs from the image is a failed attempt; the
// partition is erased again before the next one. A block whose read-back
// differs again after that rewrite is worn: it is marked bad. After every
// erase (which marks the blocks it cannot erase bad) the image must still fit
// the partition around its bad blocks, or the write fails (-1) with the
// partition erased.
int FLASH_RunWritePlan(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps);

// Runs a checked plan for pszDev (named in the log line) with the update's
// flash operations: the run's (UPDATE_RUN_S::pstFlashWriteOps) when set,
// else the system's. Nothing is planned or probed again.
int UPDATE_WriteFlashPlan(const char* pszDev, const FLASH_WRITE_PLAN_S& stPlan);

// Writes ulFileLength bytes of pszFile from ulFileOffset into the partition
// pszDev (at ulFlashOffset of the chip on NOR boards) with the update tool's
// own applets. 0 on success; -1 after ten failed write attempts; the erase
// command's non-zero result when the erase fails.
int UPDATE_WriteFlash(const char* pszDev, const char* pszFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                      uint32_t ulFileLength, uint32_t ulFlashOffset);
// The same for the direct single-image update, with the system's busybox.
int UPDATE_WriteFlashDirect(const char* pszDev, const char* pszFile, uint32_t ulFlashType,
                            uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);

// The file's size from stat, or -1 when stat fails.
int32_t UPDATE_GetFileSize(const char* pszPath);

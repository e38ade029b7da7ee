#pragma once
// The rows a pass can run and what each one writes: the one table the write
// plan, the engine, the slave board's pass and the device profile read.
#include <cstdint>

#include "board/kind_parts.h"

// The rows of a pass in the order it runs them: the device stores of the
// customization archive, the partitions, the boot environment refresh right
// before the boot loader, the slave board's partitions.
enum UPDATE_PLAN_ROW_E : uint32_t {
    UPDATE_ROW_CUSTOM = 0,
    UPDATE_ROW_UIMAGE,
    UPDATE_ROW_PROGRAM,
    UPDATE_ROW_TVCONFIG,
    UPDATE_ROW_ACTIVEX,
    UPDATE_ROW_BOOTENV,
    UPDATE_ROW_UBOOT,
    UPDATE_ROW_CONFIG,
    UPDATE_ROW_SLAVE_KERNEL,
    UPDATE_ROW_SLAVE_PROGRAM,
    UPDATE_ROW_SLAVE_UBOOT,
    UPDATE_ROW_NUM
};

// What a row does to the device.
enum UPDATE_ROW_WORK_E : uint32_t {
    UPDATE_WORK_IMAGE = 0,  // writes its image into its partition
    UPDATE_WORK_ERASE,      // erases its partition (the configuration): no image data
    UPDATE_WORK_STORE,      // hands the customization archive's data to the device's store programs
    UPDATE_WORK_BOOTENV,    // rewrites the boot environment for the new boot loader
};

// The one table of the rows: what each writes, where (its kind's partition
// and chip position, from board/kind_parts.h), what it says and reports.
struct UPDATE_PLAN_ROW_DEF_S {
    const char* pszName;                     // names the row in plan messages
    uint32_t ulKind;                         // the row's own kind
    uint32_t ulRunKinds;                     // pass kinds that run the row
    const FLASH_KIND_PART_S* pstKindPart;    // partition and chip position; null: none of its own
    UPDATE_ROW_WORK_E eWork;
    bool bSlave;                             // runs only where the map has the partition
    bool bBootRead;                          // the boot loader reads what it writes
    bool bReadLineOnConsole;                 // its "read FileName" line goes to the console too
    const char* pszHeadline;                 // said before the row runs (null: nothing)
    const char* pszFailure;                  // a failure ends the pass, logged with this text
    const char* pszLater;                    // ... or fails it once the later rows have run
    uint32_t ulProgress;                     // reported after the row (0: nothing)

    bool bStore() const { return eWork == UPDATE_WORK_STORE; }
    bool bEraseOnly() const { return eWork == UPDATE_WORK_ERASE; }
    bool bPartition() const { return pstKindPart != nullptr; }
};
extern const UPDATE_PLAN_ROW_DEF_S g_astPlanRows[UPDATE_ROW_NUM];

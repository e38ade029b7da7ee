#pragma once
// The write plan of a pass: every partition row the pass will write (the
// engine's rows, the slave rows) with its descriptor and command lines,
// checked whole against the package and the flash before anything is erased.
//
// UPDATE_CheckWritePlan and UPDATE_CheckDirectPlan are pure: the package's
// descriptor table and size, the board layout, the root file system probes
// and the partitions' facts (MEMGETINFO size, NAND bad blocks) are passed in;
// nothing is opened, run or logged. UPDATE_PlanPass and UPDATE_PlanDirect
// gather those facts on the device, add the check that the programs exist,
// and log a refusal.
#include <cstdint>
#include <memory>
#include <vector>

#include "apply/job.h"
#include "board/layout.h"
#include "board/plan_rows.h"
#include "common/fault.h"
#include "flash/partition.h"
#include "flash/writer.h"
#include "package/pack_format.h"

struct UPDATE_PLAN_ROW_S {
    uint32_t bRuns;               // the pass runs this row
    uint32_t bAbsent;             // ... but the package has no image for it: nothing is touched
    const char* pszDev;
    UPDATE_FILE_S stFile;         // the row's descriptor
    FLASH_WRITE_PLAN_S stWrite;   // the commands, when the row runs and is not absent
};

struct UPDATE_WRITE_PLAN_S {
    char szFile[UPDATE_PATH_LEN];  // the package as the commands name it
    UPDATE_PLAN_ROW_S astRow[UPDATE_ROW_NUM];
};

// The checked plan of a whole request: every pass in the order it runs,
// with the rows it writes (on the relaunch road, what the packaged tool is
// expected to write and what is read back after it).
struct UPDATE_PASS_PLAN_S {
    uint32_t ulKinds;     // the pass's kind set as the engine gets it
    const char* pszName;  // "All.bin", "Uboot.bin", ...
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstWrite;
};
struct UPDATE_REQUEST_PLAN_S {
    std::vector<UPDATE_PASS_PLAN_S> astPass;
};

struct UPDATE_PLAN_INPUT_S {
    const FLASH_LAYOUT_S* pstLayout;
    FLASH_ROOT_FS_S stRoot;
    uint32_t ulPassKinds;               // the pass's kind set
    const UPDATE_FILE_TABLE_S* pstTable;
    uint64_t ullFileSize;               // of the package file
    const char* pszFile;                // the package path as the commands will name it
    const FLASH_DEV_FACTS_S* pstDevs;   // facts of the devices the rows write
    unsigned uDevNum;
    const char* pszPass;                // names the pass in its refusal (null: "pass")
};

// A plan's refusal is a fault whose text names the failing row in front of
// its reason, "ROW: REASON"; the reason alone is cut to this many bytes.
constexpr unsigned UPDATE_PLAN_REASON_LEN = 384;

// Whether the pass runs the row on this board.
bool UPDATE_PlanRowRuns(const FLASH_LAYOUT_S& stLayout, uint32_t ulPassKinds, UPDATE_PLAN_ROW_E eRow);

// Builds and checks the plan of a pass. 0 and the plan; -1 and the fault of
// the first failing row ("ROW: REASON"). A row without an image is absent (skipped)
// unless the pass asks for that one kind alone; a pass with nothing to write
// at all (no row with its image, no customization archive) is refused.
int UPDATE_CheckWritePlan(const UPDATE_PLAN_INPUT_S& stIn, UPDATE_WRITE_PLAN_S* pstPlan,
                          UPDATE_FAULT_S* pstFault);

// The direct update's one image: the whole file pszFile of ullFileSize bytes
// into pszDev. 0 and the commands, or -1 and the fault ("DEVICE: REASON").
int UPDATE_CheckDirectPlan(const FLASH_LAYOUT_S* pstLayout, const char* pszDev, const char* pszFile,
                           uint64_t ullFileSize, const FLASH_DEV_FACTS_S& stFacts, FLASH_WRITE_PLAN_S* pstWrite,
                           UPDATE_FAULT_S* pstFault);

// How a path reaches the command lines: unchanged when it is one word that
// the command runner takes, else the short alias that UPDATE_PackageAlias
// makes for it.
void UPDATE_CommandPath(const char* pszPath, char* pszOut, std::size_t ulCap);

// Makes the alias of a path that the command lines cannot carry (a symbolic
// link under /tmp to its absolute path) for its lifetime.
class UPDATE_PackageAlias {
public:
    explicit UPDATE_PackageAlias(const char* pszPath);
    ~UPDATE_PackageAlias();
    UPDATE_PackageAlias(const UPDATE_PackageAlias&) = delete;
    UPDATE_PackageAlias& operator=(const UPDATE_PackageAlias&) = delete;
    const char* path() const { return m_szPath; }

private:
    char m_szPath[UPDATE_PATH_LEN] = {};
    bool m_bLinked = false;
};

// Logs the one line of a row that is not written because the package has no
// image for it.
void UPDATE_LogAbsentRow(UPDATE_PLAN_ROW_E eRow, const UPDATE_PLAN_ROW_S& stRow);

enum UPDATE_PLAN_MODE_E : uint32_t {
    UPDATE_PLAN_WRITE = 0,  // this tool writes now: every program is checked
    UPDATE_PLAN_VERIFY,     // -check, or before a relaunch: /tmp/busybox is not there yet
};

// The programs a checked plan runs exist and are executable (the writing
// road, once /tmp/busybox is in place). 0, or -1 after the refusal is logged.
int UPDATE_CheckPlanPrograms(const UPDATE_WRITE_PLAN_S& stPlan);

// Gathers the facts of the pass's devices, checks the plan and the programs
// it runs. 0 and the plan; -1 after "write plan check failed, ..." is logged.
int UPDATE_PlanPass(const UPDATE_JOB_S* pstJob, const char* pszFile, UPDATE_PLAN_MODE_E eMode,
                    UPDATE_WRITE_PLAN_S* pstPlan);
// A plan record on the heap (it holds every row's command lines); null,
// after "write plan check failed, package: out of memory" is logged, when
// there is no room.
std::unique_ptr<UPDATE_WRITE_PLAN_S> UPDATE_NewWritePlan();
// The job's current pass checked into *pstPlan as its writer will take it
// (-check, or before a relaunch), the package named as the command lines
// would name it; nothing is made or written. 0, or -1 after the refusal is
// logged.
int UPDATE_VerifyPassPlan(const UPDATE_JOB_S* pstJob, UPDATE_WRITE_PLAN_S* pstPlan);
// Reads back every row of a checked plan that writes an image, against the
// package data in pszFile (which may be another name of the planned file):
// 0 when every partition holds its image; -1 after the first row that does
// not is logged.
int UPDATE_ReadBackPlan(const UPDATE_WRITE_PLAN_S& stPlan, const char* pszFile);
// The same for the direct update's image.
int UPDATE_PlanDirect(const char* pszDev, const char* pszFile, uint64_t ullFileSize, FLASH_WRITE_PLAN_S* pstWrite);

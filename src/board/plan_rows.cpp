#include "board/plan_rows.h"

#include "board/kinds.h"

namespace {

constexpr uint32_t kNoProgress = 0;

// A row that writes its kind's partition (board/kind_parts.h); a kind
// without one does not build. ulAlsoRunBy: further pass kinds that run it.
constexpr UPDATE_PLAN_ROW_DEF_S PartRow(const char* pszName, uint16_t usKind, uint32_t ulAlsoRunBy,
                                        UPDATE_ROW_WORK_E eWork, bool bSlave, bool bBootRead,
                                        const char* pszHeadline, const char* pszFailure, const char* pszLater,
                                        uint32_t ulProgress) {
    return {pszName,  usKind,   usKind | ulAlsoRunBy, FLASH_FindKindPart(usKind),
            eWork,    bSlave,   bBootRead,            usKind == UPDATE_TYPE_UIMAGE,
            pszHeadline, pszFailure, pszLater,         ulProgress};
}

}  // namespace

constexpr UPDATE_PLAN_ROW_DEF_S g_astPlanRows[UPDATE_ROW_NUM] = {
    // The archive's boot logo (flash_tool) and manufacturing data (loadtools);
    // a failed step fails the pass after its rows when the request asks for it.
    {"customization", UPDATE_TYPE_OEM, 0, nullptr, UPDATE_WORK_STORE, false, false, false, nullptr,
     "update unpack custom file failed.\n", "load custom failed.\n", kNoProgress},
    PartRow("uImage", UPDATE_TYPE_UIMAGE, 0, UPDATE_WORK_IMAGE, false, true, "update uImage......\n",
            "update uImage failed.\n", nullptr, 60),
    PartRow("program", UPDATE_TYPE_PROGRAM, 0, UPDATE_WORK_IMAGE, false, true, "update program......\n",
            "update program failed.\n", nullptr, 65),
    PartRow("tvconfig", UPDATE_TYPE_TVCONFIG, 0, UPDATE_WORK_IMAGE, false, false, "update tvconfig......\n",
            "update tvconfig failed.\n", nullptr, 70),
    PartRow("activex", UPDATE_TYPE_ACTIVEX, 0, UPDATE_WORK_IMAGE, false, false,
            "update web oem activex & logo......\n", nullptr, "update activex failed.\n", 80),
    // Only when the boot loader row writes; said by the refresh itself.
    {"boot environment", UPDATE_TYPE_UBOOT, UPDATE_TYPE_UBOOT, nullptr, UPDATE_WORK_BOOTENV, false, true, false,
     nullptr, nullptr, nullptr, kNoProgress},
    PartRow("u-boot", UPDATE_TYPE_UBOOT, 0, UPDATE_WORK_IMAGE, false, true, "loading u-boot.bin....\n",
            "update uboot failed.\n", nullptr, 85),
    PartRow("config", UPDATE_TYPE_CONFIG, 0, UPDATE_WORK_ERASE, false, false, "remount config mtd as read-only\n",
            nullptr, "update config failed.\n", kNoProgress),
    PartRow("slave uImage", UPDATE_TYPE_SLAVEKERNEL, UPDATE_TYPE_UIMAGE, UPDATE_WORK_IMAGE, true, true,
            "update slave uImage......\n", "update slave uImage failed.\n", nullptr, 90),
    PartRow("slave program", UPDATE_TYPE_SLAVEPROGRAM, UPDATE_TYPE_PROGRAM, UPDATE_WORK_IMAGE, true, true,
            "update slave program......\n", "update slave program failed.\n", nullptr, 95),
    PartRow("slave u-boot", UPDATE_TYPE_SLAVEUBOOT, UPDATE_TYPE_UBOOT, UPDATE_WORK_IMAGE, true, true,
            "loading slave u-boot.bin....\n", "update uboot failed.\n", nullptr, kNoProgress),
};

namespace {

constexpr bool EveryRowInItsPlace() {
    // The customization and the boot environment are no kind's partition;
    // every other row writes its kind's.
    for (const UPDATE_PLAN_ROW_DEF_S& st : g_astPlanRows) {
        const bool bOwnPart = st.eWork == UPDATE_WORK_IMAGE || st.eWork == UPDATE_WORK_ERASE;
        if (bOwnPart && !FLASH_HasKindPart(st.ulKind)) return false;
    }
    return true;
}
static_assert(EveryRowInItsPlace(), "a partition row without its kind's partition");

}  // namespace

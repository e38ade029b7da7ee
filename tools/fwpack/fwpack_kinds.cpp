#include <cerrno>
#include <cstdlib>

#include "fwpack.h"
#include "package/kinds.h"

const FWPACK_KIND_S g_astFwpackKinds[] = {
    {"uImage", UPDATE_TYPE_UIMAGE, &FLASH_LAYOUT_S::stKernel, FLASH_POS_KERNEL},
    {"program", UPDATE_TYPE_PROGRAM, &FLASH_LAYOUT_S::stProgram, FLASH_POS_PROGRAM},
    {"uboot", UPDATE_TYPE_UBOOT, &FLASH_LAYOUT_S::stUboot, FLASH_POS_UBOOT},
    {"config", UPDATE_TYPE_CONFIG, &FLASH_LAYOUT_S::stConfig, FLASH_POS_CONFIG},
    {"activex", UPDATE_TYPE_ACTIVEX, &FLASH_LAYOUT_S::stActivex, FLASH_POS_ACTIVEX},
    {"tvconfig", UPDATE_TYPE_TVCONFIG, &FLASH_LAYOUT_S::stTvConfig, FLASH_POS_TVCONFIG},
    {"slaveuboot", UPDATE_TYPE_SLAVEUBOOT, &FLASH_LAYOUT_S::stSlaveUboot, FLASH_POS_UBOOT_SLAVE},
    {"slavekernel", UPDATE_TYPE_SLAVEKERNEL, &FLASH_LAYOUT_S::stSlaveKernel, FLASH_POS_KERNEL_SLAVE},
    {"slaveprogram", UPDATE_TYPE_SLAVEPROGRAM, &FLASH_LAYOUT_S::stSlaveProgram, FLASH_POS_PROGRAM_SLAVE},
    // The update tool itself and the customization archive sit at fixed
    // distances from the web plug-in's slot and are extracted, not flashed.
    {"update", UPDATE_TYPE_UPDATE, nullptr, -1},
    {"oem", UPDATE_TYPE_OEM, nullptr, -1},
    // The boot logo travels inside the customization archive; no board gives
    // it a slot that the update tool reads.
    {"bootlogo", UPDATE_TYPE_BOOTLOGO, nullptr, -1},
};
const unsigned g_uFwpackKindNum = sizeof(g_astFwpackKinds) / sizeof(g_astFwpackKinds[0]);

const FWPACK_KIND_S* FWPACK_FindKind(const std::string& word) {
    for (const FWPACK_KIND_S& stKind : g_astFwpackKinds) {
        if (word == stKind.pszWord) return &stKind;
    }
    return nullptr;
}

int FWPACK_KindSlot(const FLASH_LAYOUT_S& stLayout, const FWPACK_KIND_S& stKind, uint32_t* pulSlot,
                    std::string* pReason) {
    if (stKind.pstPart) {
        const FLASH_PART_S& stPart = stLayout.*stKind.pstPart;
        if (!stPart.pszDev) {
            *pReason = "the board has no partition for it";
            return -1;
        }
        *pulSlot = stPart.ulSlot;
        return 0;
    }
    if (stKind.usKind == UPDATE_TYPE_UPDATE || stKind.usKind == UPDATE_TYPE_OEM) {
        // Without a web plug-in partition the derived slots would land on
        // other members' descriptors.
        if (!stLayout.stActivex.pszDev) {
            *pReason = "the board has no web plug-in partition, from whose slot it is placed";
            return -1;
        }
        *pulSlot = stKind.usKind == UPDATE_TYPE_UPDATE ? UPDATE_ToolSlot(stLayout) : UPDATE_OemSlot(stLayout);
        return 0;
    }
    *pReason = "no board gives it a slot of its own (it travels inside the oem archive)";
    return -1;
}

std::vector<uint32_t> FWPACK_BoardSlots(const FLASH_LAYOUT_S& stLayout) {
    std::vector<uint32_t> slots;
    for (const FWPACK_KIND_S& stKind : g_astFwpackKinds) {
        uint32_t ulSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, stKind, &ulSlot, &reason) == 0) slots.push_back(ulSlot);
    }
    return slots;
}

std::string FWPACK_SlotRoles(const FLASH_LAYOUT_S& stLayout, uint32_t ulSlot) {
    std::string roles;
    for (const FWPACK_KIND_S& stKind : g_astFwpackKinds) {
        uint32_t ulKindSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, stKind, &ulKindSlot, &reason) == 0 && ulKindSlot == ulSlot) {
            if (!roles.empty()) roles += ",";
            roles += stKind.pszWord;
        }
    }
    return roles;
}

bool FWPACK_ParseU32(const std::string& text, uint32_t* pulValue) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* pszEnd = nullptr;
    unsigned long long ullValue = std::strtoull(text.c_str(), &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0' || ullValue > UINT32_MAX) return false;
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/kind_parts.h"
#include "fwpack.h"
#include "board/kinds.h"

const UPDATE_KIND_S* FWPACK_FindKind(const std::string& word) {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        if (word == stKind.pszName) return &stKind;
    }
    return nullptr;
}

int FWPACK_KindSlot(const FLASH_LAYOUT_S& stLayout, const UPDATE_KIND_S& stKind, uint32_t* pulSlot,
                    std::string* pReason) {
    switch (stKind.eSlot) {
        case UPDATE_SLOT_PARTITION: {
            const FLASH_PART_S& stPart = stLayout.*FLASH_FindKindPart(stKind.usKind)->pstPart;
            if (!stPart.pszDev) {
                *pReason = "the board has no partition for it";
                return -1;
            }
            *pulSlot = stPart.ulSlot;
            return 0;
        }
        case UPDATE_SLOT_TOOL:
        case UPDATE_SLOT_OEM:
            // Without a web plug-in partition the derived slots would land on
            // other members' descriptors.
            if (!stLayout.stActivex.pszDev) {
                *pReason = "the board has no web plug-in partition, from whose slot it is placed";
                return -1;
            }
            *pulSlot = stKind.eSlot == UPDATE_SLOT_TOOL ? UPDATE_ToolSlot(stLayout) : UPDATE_OemSlot(stLayout);
            return 0;
        case UPDATE_SLOT_NONE:
            break;
    }
    *pReason = "no board gives it a slot of its own (it travels inside the oem archive)";
    return -1;
}

std::vector<uint32_t> FWPACK_BoardSlots(const FLASH_LAYOUT_S& stLayout) {
    std::vector<uint32_t> slots;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        uint32_t ulSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, stKind, &ulSlot, &reason) == 0) slots.push_back(ulSlot);
    }
    return slots;
}

std::string FWPACK_SlotRoles(const FLASH_LAYOUT_S& stLayout, uint32_t ulSlot) {
    std::string roles;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        uint32_t ulKindSlot = 0;
        std::string reason;
        if (FWPACK_KindSlot(stLayout, stKind, &ulKindSlot, &reason) == 0 && ulKindSlot == ulSlot) {
            if (!roles.empty()) roles += ",";
            roles += stKind.pszName;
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

FLASH_LAYOUT_S* FWPACK_BoardLayout(uint32_t ulBoard) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    if (UPDATE_SelectLayoutById(ulBoard, &pstLayout) != 0) {
        std::fprintf(stderr, "fwpack: no flash layout for board id %u\n", static_cast<unsigned>(ulBoard));
        return nullptr;
    }
    return pstLayout;
}

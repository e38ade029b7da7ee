#include "board/kinds.h"

#include <cstring>

namespace {

bool HasWord(const UPDATE_KIND_S& stKind, const char* pszWord) {
    for (const char* pszCmdWord : stKind.apszCmdWords) {
        if (pszCmdWord && std::strcmp(pszCmdWord, pszWord) == 0) return true;
    }
    return false;
}

}  // namespace

const UPDATE_KIND_S* UPDATE_FindKindByWord(const char* pszWord) {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        if (HasWord(stKind, pszWord)) return &stKind;
    }
    return nullptr;
}

const char* UPDATE_KindCmdWord(uint32_t ulKind) {
    if (ulKind == UPDATE_TYPE_ALL) return UPDATE_ALL_WORD;
    const UPDATE_KIND_S* pstKind = UPDATE_FindKind(ulKind);
    return pstKind && HasWord(*pstKind, pstKind->pszName) ? pstKind->pszName : nullptr;
}

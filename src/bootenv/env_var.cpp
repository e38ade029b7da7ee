#include "bootenv/env_var.h"

#include <algorithm>
#include <cstring>

#include "common/page_buffer.h"
#include "foundation/log.h"

namespace {

// The data of an area: everything after the CRC.
struct EnvData {
    const uint8_t* pucData;
    uint32_t ulLen;
};

EnvData DataOf(const uint8_t* pucArea, uint32_t ulSize) {
    return {pucArea + UPDATE_ENV_CRC_LEN, ulSize - UPDATE_ENV_CRC_LEN};
}

// The offset of the empty entry that ends the list, or the data length when
// the last entry ends on the last byte; false when an entry has no NUL.
bool FindListEnd(const EnvData& stData, uint32_t* pulEnd) {
    uint32_t i = 0;
    while (i < stData.ulLen) {
        if (stData.pucData[i] == '\0') break;
        const void* pNul = std::memchr(stData.pucData + i, '\0', stData.ulLen - i);
        if (!pNul) return false;
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(pNul) - stData.pucData) + 1;
    }
    *pulEnd = i;
    return true;
}

bool UsableName(const char* pszName) {
    return pszName && pszName[0] != '\0' && std::strchr(pszName, '=') == nullptr;
}

// Calls fn(offset, length) for every entry of the list (length without its NUL).
template <typename Fn>
void ForEachEntry(const EnvData& stData, uint32_t ulEnd, Fn fn) {
    for (uint32_t i = 0; i < ulEnd;) {
        uint32_t ulEntryLen = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(stData.pucData + i)));
        fn(i, ulEntryLen);
        i += ulEntryLen + 1;
    }
}

bool IsEntryOf(const uint8_t* pucEntry, uint32_t ulEntryLen, const char* pszName, std::size_t uNameLen) {
    return ulEntryLen > uNameLen && std::memcmp(pucEntry, pszName, uNameLen) == 0 && pucEntry[uNameLen] == '=';
}

// The entries of one name: how many, and the value of the last one.
struct Matches {
    unsigned uCount = 0;
    const uint8_t* pucValue = nullptr;
    uint32_t ulValueLen = 0;
};

Matches FindMatches(const EnvData& stData, uint32_t ulEnd, const char* pszName) {
    Matches stFound;
    std::size_t uNameLen = std::strlen(pszName);
    ForEachEntry(stData, ulEnd, [&](uint32_t ulAt, uint32_t ulLen) {
        const uint8_t* pucEntry = stData.pucData + ulAt;
        if (!IsEntryOf(pucEntry, ulLen, pszName, uNameLen)) return;
        ++stFound.uCount;
        stFound.pucValue = pucEntry + uNameLen + 1;
        stFound.ulValueLen = ulLen - static_cast<uint32_t>(uNameLen) - 1;
    });
    return stFound;
}

// Appends bytes to a bounded output; false once they do not fit.
struct Output {
    uint8_t* pucOut;
    uint32_t ulCap;
    uint32_t ulLen = 0;
    bool bFits = true;

    void Put(const void* pData, uint32_t ulLenIn) {
        if (!bFits || ulLenIn > ulCap - ulLen) {
            bFits = false;
            return;
        }
        std::memcpy(pucOut + ulLen, pData, ulLenIn);
        ulLen += ulLenIn;
    }
    void PutEntry(const char* pszName, const char* pszValue) {
        Put(pszName, static_cast<uint32_t>(std::strlen(pszName)));
        Put("=", 1);
        Put(pszValue, static_cast<uint32_t>(std::strlen(pszValue)));
        Put("", 1);
    }
};

// Reads one copy from its start into a buffer of UPDATE_ENV_BUF_SIZE bytes:
// the bytes the copy holds (up to the buffer's size), 0 when it cannot be
// read, and in *pulSize the size of the valid environment in it (0: none).
// Only a valid environment is read into the buffer, and only as far as it
// reaches: its validity is checked streaming, and of a copy without one only
// the bytes are counted, so that the rest of the buffer is never touched
// (and never becomes memory of the process).
uint32_t ReadCopy(UPDATE_EnvFlash& stFlash, uint8_t* pucBuf, uint32_t* pulSize) {
    *pulSize = UPDATE_EnvValidSizeOnFlash(stFlash);
    if (stFlash.SeekStart() != 0) {
        *pulSize = 0;
        return 0;
    }
    if (*pulSize != 0) {
        int64_t llRead = UPDATE_EnvReadFull(stFlash, pucBuf, *pulSize);
        if (llRead == *pulSize) return *pulSize;
        *pulSize = 0;
        return llRead < 0 ? 0 : static_cast<uint32_t>(llRead);
    }
    uint8_t aucChunk[4096];
    uint32_t ulHeld = 0;
    while (ulHeld < UPDATE_ENV_BUF_SIZE) {
        const uint32_t ulPart = std::min<uint32_t>(sizeof(aucChunk), UPDATE_ENV_BUF_SIZE - ulHeld);
        int64_t llRead = UPDATE_EnvReadFull(stFlash, aucChunk, ulPart);
        if (llRead < 0) return 0;
        ulHeld += static_cast<uint32_t>(llRead);
        if (static_cast<uint32_t>(llRead) < ulPart) break;
    }
    return ulHeld;
}

// Erases, writes and reads back the first ulSize bytes of one copy.
int RewriteArea(UPDATE_EnvFlash& stFlash, const uint8_t* pucArea, uint32_t ulSize, const char* pszCopy) {
    const UPDATE_ENV_REWRITE_S stDone = UPDATE_EnvRewriteCopy(stFlash, pucArea, ulSize);
    switch (stDone.eStep) {
        case UPDATE_EnvRewriteStep::kDone:
            break;
        case UPDATE_EnvRewriteStep::kErase:
            UPDATE_LOG("failed to erase the boot %s (0x%x bytes), lRet=%d\n", pszCopy, ulSize, stDone.iRet);
            break;
        case UPDATE_EnvRewriteStep::kSeek:
        case UPDATE_EnvRewriteStep::kWrite:
            UPDATE_LOG("failed to write the boot %s, lRet=%d\n", pszCopy, stDone.iRet);
            break;
        case UPDATE_EnvRewriteStep::kVerify:
            UPDATE_LOG("failed to verify the boot %s\n", pszCopy);
            break;
    }
    return stDone.iRet;
}

// One copy as read: its buffer, the bytes read, the size its CRC is valid
// over (0: not valid), and whether it must be written.
struct EnvCopy {
    UPDATE_EnvFlash& stFlash;
    uint8_t* pucBuf;
    const char* pszName;
    uint32_t ulRead = 0;
    uint32_t ulSize = 0;
    bool bWrite = false;
};

}  // namespace

int UPDATE_EnvGetVar(const uint8_t* pucArea, uint32_t ulSize, const char* pszName, char* pszValue,
                     std::size_t uValueLen) {
    if (uValueLen > 0) pszValue[0] = '\0';
    if (ulSize <= UPDATE_ENV_CRC_LEN || !UsableName(pszName)) return UPDATE_ENV_VAR_NO_ENV;
    EnvData stData = DataOf(pucArea, ulSize);
    uint32_t ulEnd = 0;
    if (!FindListEnd(stData, &ulEnd)) return UPDATE_ENV_VAR_NO_ENV;
    Matches stFound = FindMatches(stData, ulEnd, pszName);
    if (stFound.uCount == 0 || stFound.ulValueLen == 0) return UPDATE_ENV_VAR_UNSET;
    if (uValueLen > 0) {
        std::size_t uCopy = stFound.ulValueLen < uValueLen - 1 ? stFound.ulValueLen : uValueLen - 1;
        std::memcpy(pszValue, stFound.pucValue, uCopy);
        pszValue[uCopy] = '\0';
    }
    return UPDATE_ENV_VAR_SET;
}

int UPDATE_EnvSetVarInArea(uint8_t* pucArea, uint32_t ulSize, const char* pszName, const char* pszValue) {
    if (ulSize <= UPDATE_ENV_CRC_LEN || !UsableName(pszName)) return UPDATE_ENV_EDIT_NOT_ENV;
    bool bSet = pszValue && pszValue[0] != '\0';
    EnvData stData = DataOf(pucArea, ulSize);
    uint32_t ulEnd = 0;
    if (!FindListEnd(stData, &ulEnd)) return UPDATE_ENV_EDIT_NOT_ENV;

    Matches stFound = FindMatches(stData, ulEnd, pszName);
    if (!bSet && stFound.uCount == 0) return UPDATE_ENV_EDIT_SAME;
    if (bSet && stFound.uCount == 1 && stFound.ulValueLen == std::strlen(pszValue) &&
        std::memcmp(stFound.pucValue, pszValue, stFound.ulValueLen) == 0) {
        return UPDATE_ENV_EDIT_SAME;
    }

    PageBuffer scratch(stData.ulLen);
    if (!scratch) {
        UPDATE_LOG("malloc boot environment failed.\n");
        return UPDATE_ENV_EDIT_NOT_ENV;
    }
    Output stOut{scratch.data(), stData.ulLen};
    std::size_t uNameLen = std::strlen(pszName);
    bool bPlaced = false;
    ForEachEntry(stData, ulEnd, [&](uint32_t ulAt, uint32_t ulLen) {
        const uint8_t* pucEntry = stData.pucData + ulAt;
        if (!IsEntryOf(pucEntry, ulLen, pszName, uNameLen)) {
            stOut.Put(pucEntry, ulLen + 1);
        } else if (bSet && !bPlaced) {
            stOut.PutEntry(pszName, pszValue);
            bPlaced = true;
        }
    });
    if (bSet && !bPlaced) stOut.PutEntry(pszName, pszValue);
    stOut.Put("", 1);
    if (!stOut.bFits) return UPDATE_ENV_EDIT_FULL;

    // The padding after the list keeps its bytes where the list does not
    // reach; what a shorter list frees reads as NULs.
    uint32_t ulOldUsed = ulEnd < stData.ulLen ? ulEnd + 1 : stData.ulLen;
    uint8_t* pucData = pucArea + UPDATE_ENV_CRC_LEN;
    if (stOut.ulLen < ulOldUsed) std::memset(pucData + stOut.ulLen, 0, ulOldUsed - stOut.ulLen);
    std::memcpy(pucData, scratch.data(), stOut.ulLen);
    UPDATE_EnvStoreCrc(pucArea, ulSize);
    return UPDATE_ENV_EDIT_CHANGED;
}

int UPDATE_EnvSetVarCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, const char* pszName,
                           const char* pszValue, uint8_t* pucEnv, uint8_t* pucBakEnv) {
    EnvCopy stMain{stEnv, pucEnv, "environment"};
    EnvCopy stBak{stBakEnv, pucBakEnv, "backup environment"};
    for (EnvCopy* pstCopy : {&stMain, &stBak}) {
        pstCopy->ulRead = ReadCopy(pstCopy->stFlash, pstCopy->pucBuf, &pstCopy->ulSize);
    }
    if (stMain.ulSize == 0 && stBak.ulSize == 0) {
        // A board whose environment was never written boots with the boot
        // loader's built-in one: nothing to say on the console.
        UPDATE_LOG_FILE("no valid boot environment, %s not changed\n", pszName);
        return UPDATE_ENV_SET_NO_ENV;
    }
    // The copy the boot loader reads, then the one it falls back to.
    EnvCopy& stFirst = stMain.ulSize != 0 ? stMain : stBak;
    EnvCopy& stSecond = stMain.ulSize != 0 ? stBak : stMain;

    int iFirst = UPDATE_EnvSetVarInArea(stFirst.pucBuf, stFirst.ulSize, pszName, pszValue);
    int iSecond = UPDATE_ENV_EDIT_SAME;
    if (iFirst >= 0 && stSecond.ulSize != 0) {
        iSecond = UPDATE_EnvSetVarInArea(stSecond.pucBuf, stSecond.ulSize, pszName, pszValue);
    } else if (iFirst >= 0) {
        if (stSecond.ulRead < stFirst.ulSize) {
            UPDATE_LOG_FILE("the boot %s cannot hold 0x%x bytes, %s not changed\n", stSecond.pszName, stFirst.ulSize,
                       pszName);
            return -1;
        }
        std::memcpy(stSecond.pucBuf, stFirst.pucBuf, stFirst.ulSize);
        stSecond.ulSize = stFirst.ulSize;
        iSecond = UPDATE_ENV_EDIT_CHANGED;
    }
    if (iFirst < 0 || iSecond < 0) {
        UPDATE_LOG_FILE("the boot environment cannot take %s (%d), not changed\n", pszName,
                        iFirst < 0 ? iFirst : iSecond);
        // A CRC over bytes that hold no entry list (an erased copy given a
        // CRC) is no environment the boot loader can keep a variable in.
        return iFirst == UPDATE_ENV_EDIT_NOT_ENV ? UPDATE_ENV_SET_NO_ENV : -1;
    }
    stFirst.bWrite = iFirst == UPDATE_ENV_EDIT_CHANGED;
    stSecond.bWrite = iSecond == UPDATE_ENV_EDIT_CHANGED;

    for (EnvCopy* pstCopy : {&stSecond, &stFirst}) {
        if (!pstCopy->bWrite) continue;
        int iRet = RewriteArea(pstCopy->stFlash, pstCopy->pucBuf, pstCopy->ulSize, pstCopy->pszName);
        if (iRet != 0) return iRet < 0 ? iRet : -1;
    }
    return 0;
}

int UPDATE_EnvGetVarCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, const char* pszName,
                           char* pszValue, std::size_t uValueLen, uint8_t* pucEnv, uint8_t* pucBakEnv) {
    if (uValueLen > 0) pszValue[0] = '\0';
    uint32_t ulSize = 0;
    (void)ReadCopy(stEnv, pucEnv, &ulSize);
    if (ulSize != 0) return UPDATE_EnvGetVar(pucEnv, ulSize, pszName, pszValue, uValueLen);
    (void)ReadCopy(stBakEnv, pucBakEnv, &ulSize);
    if (ulSize != 0) return UPDATE_EnvGetVar(pucBakEnv, ulSize, pszName, pszValue, uValueLen);
    return UPDATE_ENV_VAR_NO_ENV;
}

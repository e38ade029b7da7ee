// The package header from outside: the descriptor table reader, the payload
// CRC check, the signature gate against one trusted key, and the
// compatibility and version gate on the header's texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "package/gate.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"

namespace {

// The device's one trusted key (tests/fuzz/corpus/package/signed_* name it).
constexpr const char* kTrustedKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE1BuxEOMnFJsR8Aogs2RoHLrlFP8o\n"
    "8fkMbfKbVRpXJFt130kV27bRPWEFKwojGqCZ3KUPkfryycP/OcZhGpg6PA==\n"
    "-----END PUBLIC KEY-----\n";
std::string g_trustDir;

void RemoveTrustDir() {
    std::remove((g_trustDir + "/maker.pem").c_str());
    rmdir(g_trustDir.c_str());
}

// Installed values the gate is run against: a current device, one with
// unreadable sources, and one whose values are as long as they can be.
struct Device {
    const char* pszPub;
    const char* pszInner;
    const char* pszBoard;
};
const Device kDevices[] = {
    {"V7.1.0.22P14", "NVR-B22-P14", "NVR-A"},
    {"Unknown", "Unknown", "Unknown"},
    {"V9.9.9.99P99.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "", "NVR-ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
};

// The header's two text blocks in buffers of exactly their size, as the
// package reader fills them: a text that fills its block has no NUL.
void RunGate(const uint8_t* pucData, std::size_t uLen, int ForceFlag, const Device& stDev) {
    std::unique_ptr<char[]> pszVersion(new char[PACK_VERSION_INFO_LEN]());
    std::unique_ptr<char[]> pszCompat(new char[PACK_COMPAT_LIST_LEN]());
    std::memcpy(pszVersion.get(), pucData, std::min<std::size_t>(uLen, PACK_VERSION_INFO_LEN));
    if (uLen > PACK_VERSION_INFO_LEN) {
        std::memcpy(pszCompat.get(), pucData + PACK_VERSION_INFO_LEN,
                    std::min<std::size_t>(uLen - PACK_VERSION_INFO_LEN, PACK_COMPAT_LIST_LEN));
    }
    uint32_t ulCrc = 0;
    (void)UPDATE_CheckVersionAgainst(ForceFlag, pszVersion.get(), pszCompat.get(), &ulCrc, stDev.pszPub,
                                     stDev.pszInner, stDev.pszBoard);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char szDir[] = "/tmp/fuzz-keys-XXXXXX";
    if (!mkdtemp(szDir)) return 1;
    g_trustDir = szDir;
    std::atexit(RemoveTrustDir);
    FILE* pKey = std::fopen((g_trustDir + "/maker.pem").c_str(), "w");
    if (!pKey) return 1;
    std::fputs(kTrustedKey, pKey);
    return std::fclose(pKey) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    static fuzzsupport::MemFile file;
    const char* pszPath = file.Set(pucData, uLen);

    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHead(pszPath);
    if (pstTable) {
        // Every slot a board layout can name, and some beyond the count.
        for (uint32_t ulSlot = 0; ulSlot < 40; ++ulSlot) {
            const UPDATE_FILE_S& stFile = pstTable->Slot(ulSlot);
            if (!pstTable->HasSlot(ulSlot) && stFile.FileLength != 0) __builtin_trap();
        }
    }
    (void)UPDATE_CheckPackCrc(0x12345678u, pszPath);
    int iSign = UPDATE_CheckPackSign(pszPath, g_trustDir.c_str());
    if (iSign != 0 && iSign != UPDATE_SIGN_REFUSED) __builtin_trap();

    const Device& stDev = kDevices[uLen % (sizeof(kDevices) / sizeof(kDevices[0]))];
    RunGate(pucData, uLen, 0, stDev);
    RunGate(pucData, uLen, 1, stDev);
    return 0;
}

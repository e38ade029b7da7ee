// The package header from outside: the descriptor table reader, the write
// plan check of a pass against the package size and the partitions' facts,
// the payload CRC check, the signature gate against one trusted key, and the
// compatibility and version gate on the header's texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apply/write_plan.h"
#include "board/layout.h"
#include "flash/partition.h"
#include "fuzz_support.h"
#include "board/kinds.h"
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
std::vector<const FLASH_LAYOUT_S*> g_layouts;  // every board's

// The devices a layout may name, with facts the input chooses.
constexpr unsigned kDevNum = 16;
const char* const kDevs[kDevNum] = {"/dev/mtd0",  "/dev/mtd1",  "/dev/mtd2",  "/dev/mtd3",  "/dev/mtd4",  "/dev/mtd5",
                                    "/dev/mtd6",  "/dev/mtd7",  "/dev/mtd8",  "/dev/mtd9",  "/dev/mtd10", "/dev/mtd11",
                                    "/dev/mtd12", "/dev/mtd13", "/dev/mtd14", "/dev/mtd15"};

// The last 40 bytes of the input (zeros where it is shorter) choose the
// board, the pass, the root file system and the partitions' facts.
void RunWritePlan(const UPDATE_FILE_TABLE_S& stTable, const uint8_t* pucData, std::size_t uLen) {
    uint8_t c[40] = {};
    std::size_t uCtl = std::min<std::size_t>(uLen, sizeof(c));
    std::memcpy(c, pucData + uLen - uCtl, uCtl);
    const FLASH_LAYOUT_S* pstLayout = g_layouts[c[0] % g_layouts.size()];
    uint32_t ulPassKinds = (static_cast<uint32_t>(c[1]) | static_cast<uint32_t>(c[2]) << 8) & 0xFFF;
    FLASH_ROOT_FS_S stRoot = {(c[3] & 1) ? 0 : -1, (c[3] & 2) ? 0 : -1, (c[3] & 4) ? 0 : -1};
    FLASH_DEV_FACTS_S astFacts[kDevNum];
    for (unsigned i = 0; i < kDevNum; ++i) {
        uint8_t ucDev = c[4 + 2 * i];
        uint8_t ucBad = c[5 + 2 * i];
        uint32_t ulErase = (ucDev & 0x80) ? 0x10000 : 0x20000;
        astFacts[i] = {kDevs[i], (ucDev & 0x40) ? 0u : 1u, (ucDev & 0x80) ? 3u : 4u,
                       uint64_t{ulErase} * (ucDev & 0x3F), ulErase, ucBad & 0x0Fu,
                       (ucBad & 0x10) ? 1u : 0u, 0u};
    }
    UPDATE_PLAN_INPUT_S stIn{pstLayout, stRoot, ulPassKinds, &stTable, uLen, "/tmp/Program.bin", astFacts, kDevNum,
                             nullptr};
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstPlan(new UPDATE_WRITE_PLAN_S());
    UPDATE_FAULT_S stFault;
    if (UPDATE_CheckWritePlan(stIn, pstPlan.get(), &stFault) != 0) {
        if (!stFault.bFailed() || !memchr(stFault.szText, '\0', sizeof(stFault.szText))) __builtin_trap();
        return;
    }
    // An accepted plan writes nothing that the package does not hold (the
    // configuration row only erases).
    for (unsigned i = 0; i < UPDATE_ROW_NUM; ++i) {
        const UPDATE_PLAN_ROW_S& stRow = pstPlan->astRow[i];
        if (!stRow.bRuns || stRow.bAbsent || g_astPlanRows[i].eWork != UPDATE_WORK_IMAGE) continue;
        if (uint64_t{stRow.stFile.FileOffset} + stRow.stFile.FileLength > uLen) __builtin_trap();
    }
}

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
    for (uint32_t ulBoard = 0; ulBoard < 256; ++ulBoard) {
        FLASH_LAYOUT_S* pstLayout = nullptr;
        if (UPDATE_SelectLayoutById(ulBoard, &pstLayout) == 0) g_layouts.push_back(pstLayout);
    }
    if (g_layouts.empty()) return 1;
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
        RunWritePlan(*pstTable, pucData, uLen);
    }
    (void)UPDATE_CheckPackCrc(0x12345678u, pszPath);
    int iSign = UPDATE_CheckPackSign(pszPath, g_trustDir.c_str());
    if (iSign != 0 && iSign != UPDATE_SIGN_REFUSED) __builtin_trap();

    const Device& stDev = kDevices[uLen % (sizeof(kDevices) / sizeof(kDevices[0]))];
    RunGate(pucData, uLen, 0, stDev);
    RunGate(pucData, uLen, 1, stDev);
    return 0;
}

// The boot environment refresh over two copies on in-memory NOR flash
// whose reads, erases and writes fail where the input says, and the decision on the
// version texts from outside.
#include <cstring>
#include <memory>
#include <vector>

#include "bootenv/env.h"
#include "bootenv/env_var.h"
#include "fuzz_support.h"
#include "mem_mtd.h"

namespace {

using testsupport::EnvFaults;
using testsupport::MemEnvFlash;
using testsupport::MemMtd;

// The faults of one copy from five control bytes: the n-th seek, read, erase
// or write fails (0: none), reads may come short, and writes may be lost.
EnvFaults FaultsFrom(const uint8_t* c, bool bLoseWrites) {
    EnvFaults stFaults;
    stFaults.seek.call = c[0];
    stFaults.read.call = c[1];
    stFaults.erase.call = c[2];
    stFaults.write.call = c[3];
    stFaults.readPiece = c[4] & 0x0F;
    stFaults.loseWrites = bLoseWrites;
    return stFaults;
}

MemEnvFlash CopyOnNor(const std::vector<uint8_t>& data, EnvFaults stFaults = {}) {
    return MemEnvFlash(MemMtd::NorHolding(data), stFaults);
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The copy as the refresh leaves it when it succeeds: the CRC over ulSize
// bytes in front, the rest unchanged.
std::vector<uint8_t> Refreshed(std::vector<uint8_t> data, uint32_t ulSize) {
    if (ulSize <= UPDATE_ENV_CRC_LEN || data.size() < ulSize) return {};
    uint32_t ulCrc = UPDATE_EnvCrc32(0, data.data() + UPDATE_ENV_CRC_LEN, ulSize - UPDATE_ENV_CRC_LEN);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(ulCrc >> (8 * i));
    return data;
}

std::size_t RoundUpToSector(std::size_t uLen) {
    return (uLen + MemMtd::kNorSector - 1) / MemMtd::kNorSector * MemMtd::kNorSector;
}

uint32_t ValidSize(const std::vector<uint8_t>& copy) {
    return UPDATE_EnvValidSize(copy.data(), static_cast<uint32_t>(copy.size()));
}

// One variable set or removed in both copies, with the same faults. The
// first copies are made valid when the control bits say so, so that the
// entries the input carries are parsed.
void EditVariable(std::vector<uint8_t> env, std::vector<uint8_t> bak, const uint8_t* c) {
    for (auto* pCopy : {&env, &bak}) {
        bool bFix = (c[0] & (pCopy == &env ? 0x10 : 0x20)) != 0;
        if (bFix && pCopy->size() >= UPDATE_ENV_SIZE_NEW) UPDATE_EnvStoreCrc(pCopy->data(), UPDATE_ENV_SIZE_NEW);
    }
    bool bValidBefore = ValidSize(env) != 0 || ValidSize(bak) != 0;
    const char* pszValue = (c[10] & 4) ? nullptr : ((c[10] & 8) ? "failed" : "in_progress");
    MemEnvFlash stEnv = CopyOnNor(env, FaultsFrom(c + 5, (c[10] & 1) != 0));
    MemEnvFlash stBak = CopyOnNor(bak, FaultsFrom(c + 11, (c[10] & 2) != 0));
    std::vector<uint8_t> work1(UPDATE_ENV_BUF_SIZE), work2(UPDATE_ENV_BUF_SIZE);
    int iRet = UPDATE_EnvSetVarCopies(stEnv, stBak, "recovery_status", pszValue, work1.data(), work2.data());
    // Whatever failed, a copy that was valid leaves one valid behind.
    if (bValidBefore && ValidSize(stEnv.Data()) == 0 && ValidSize(stBak.Data()) == 0) __builtin_trap();
    if (iRet != 0) return;
    // Success: the boot loader reads the variable as set (or finds it gone).
    MemEnvFlash stEnvAfter = CopyOnNor(stEnv.Data()), stBakAfter = CopyOnNor(stBak.Data());
    char szValue[32];
    int iGet = UPDATE_EnvGetVarCopies(stEnvAfter, stBakAfter, "recovery_status", szValue, sizeof(szValue),
                                      work1.data(), work2.data());
    if (pszValue ? (iGet != 1 || std::strcmp(szValue, pszValue) != 0) : iGet != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    // 16 control bytes, then the flash contents (repeated to fill the copies).
    if (uLen < 16) return 0;
    const uint8_t* c = pucData;
    uint32_t ulSize;
    switch (c[0] & 3) {
        case 0: ulSize = UPDATE_ENV_SIZE_NEW; break;
        case 1: ulSize = UPDATE_ENV_SIZE_OLD; break;
        default: ulSize = (static_cast<uint32_t>(c[1]) << 8 | c[2]) % 8192; break;
    }
    // A device may be shorter or longer than the area.
    std::size_t uEnvLen = ulSize + static_cast<int8_t>(c[3]) * ((c[0] & 4) ? 1 : 0);
    std::size_t uBakLen = ulSize + static_cast<int8_t>(c[4]) * ((c[0] & 8) ? 1 : 0);
    if (static_cast<int64_t>(uEnvLen) < 0 || uEnvLen > UPDATE_ENV_BUF_SIZE + 256) uEnvLen = ulSize;
    if (static_cast<int64_t>(uBakLen) < 0 || uBakLen > UPDATE_ENV_BUF_SIZE + 256) uBakLen = ulSize;
    // An MTD device is a whole number of erase sectors.
    uEnvLen = RoundUpToSector(uEnvLen);
    uBakLen = RoundUpToSector(uBakLen);

    std::vector<uint8_t> env(uEnvLen), bak(uBakLen);
    const uint8_t* pucBody = pucData + 16;
    std::size_t uBody = uLen - 16;
    for (std::size_t i = 0; i < env.size(); ++i) env[i] = uBody ? pucBody[i % uBody] : 0;
    for (std::size_t i = 0; i < bak.size(); ++i) bak[i] = uBody ? static_cast<uint8_t>(pucBody[(i + 7) % uBody] ^ 0x5A) : 0;

    MemEnvFlash stEnv = CopyOnNor(env, FaultsFrom(c + 5, (c[10] & 1) != 0));
    MemEnvFlash stBak = CopyOnNor(bak, FaultsFrom(c + 11, (c[10] & 2) != 0));
    std::unique_ptr<uint8_t[]> pucEnv(new uint8_t[ulSize ? ulSize : 1]);
    std::unique_ptr<uint8_t[]> pucBak(new uint8_t[ulSize ? ulSize : 1]);
    int iRet = UPDATE_RefreshEnvCopies(stEnv, stBak, ulSize, pucEnv.get(), pucBak.get());

    std::vector<uint8_t> envNew = Refreshed(env, ulSize);
    std::vector<uint8_t> bakNew = Refreshed(bak, ulSize);
    // A copy that holds no valid environment next to one that does is left alone.
    bool bEnvValid = UPDATE_EnvValidSize(env.data(), static_cast<uint32_t>(env.size())) != 0;
    bool bBakValid = UPDATE_EnvValidSize(bak.data(), static_cast<uint32_t>(bak.size())) != 0;
    if (!bEnvValid && bBakValid) envNew = env;
    if (!bBakValid && bEnvValid) bakNew = bak;
    bool bEnvIntact = stEnv.Data() == env || stEnv.Data() == envNew;
    bool bBakIntact = stBak.Data() == bak || stBak.Data() == bakNew;
    // Whatever failed, one copy holds its old or its refreshed bytes.
    if (!bEnvIntact && !bBakIntact) __builtin_trap();
    // Success means both copies carry the CRC over the area.
    if (iRet == 0 && (stEnv.Data() != envNew || stBak.Data() != bakNew)) __builtin_trap();
    if (iRet == 0 && Le32(stEnv.Data().data()) != Le32(envNew.data())) __builtin_trap();

    EditVariable(env, bak, c);

    // The decision on the texts that follow the control bytes.
    std::vector<std::string> words = fuzzsupport::Words(pucBody, uBody, 4);
    words.resize(4);
    (void)UPDATE_DecideEnvUpdate(words[0].c_str(), words[1].c_str(), words[2].c_str(), words[3].c_str());
    UPDATE_KeepEnvVersions(words[0].c_str(), words[2].c_str());
    (void)UPDATE_EnvSize(words[2].c_str());
    return 0;
}

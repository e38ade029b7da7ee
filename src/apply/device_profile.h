#pragma once
// The device profile: what a device's update tool looks at when it checks a
// package (board, installed versions, version floor, trusted keys, root file
// system, the flash partitions' facts and its own CPU). `update -i -json`
// prints it on a device; `fwpack check --device` reads it (or one written by
// hand) and answers what -check on that device would answer.
#include <cstdint>
#include <string>
#include <vector>

#include "flash/partition.h"
#include "flash/writer.h"
#include "package/tool_arch.h"

constexpr uint32_t UPDATE_PROFILE_VERSION = 1;

struct UPDATE_PROFILE_PART_S {
    std::string device;
    FLASH_DEV_FACTS_S stFacts{};  // pszDev points into device once the profile is final (UPDATE_ProfileFacts)
};

struct UPDATE_DEVICE_PROFILE_S {
    uint32_t ulBoardId = 0;
    std::string boardType = "Unknown";
    bool bVersionRead = false;    // the installed version file could be read
    std::string pubVersion;
    std::string innerVersion;
    std::string ubootRev = "Unknown";
    // The anti-rollback floor file: absent, its text, or unreadable (error).
    bool bFloorPresent = false;
    bool bFloorReadable = true;
    std::string floorText;
    // The trust directory as the device reads it: "none", "keys" (their
    // public keys in PEM) or "refuse" (with the reason).
    std::string trustState = "none";
    std::string trustReason;
    std::vector<std::string> keyPems;
    FLASH_ROOT_FS_S stRoot{1, 1, 1};  // the probes' answers (0: yes)
    bool bToolArchKnown = false;
    UPDATE_TOOL_ARCH_S stToolArch{};
    bool bPartsKnown = false;         // false: the board's flash map stands in for them
    std::vector<UPDATE_PROFILE_PART_S> parts;
    bool bRecoverySet = false;
    std::string recovery;
};

// Gathers the profile of the device this tool runs on (reads /.version, the
// board files, the floor file, the trust directory, the MTD devices).
void UPDATE_ReadDeviceProfile(UPDATE_DEVICE_PROFILE_S* pstProfile);

// The profile as one JSON object.
std::string UPDATE_ProfileToJson(const UPDATE_DEVICE_PROFILE_S& stProfile);

// Reads a profile from JSON (strict: unknown members and wrong types are
// refused). true, or false with the reason.
bool UPDATE_ProfileFromJson(const std::string& text, UPDATE_DEVICE_PROFILE_S* pstProfile, std::string* pError);

// The partitions' facts for the write plan: the profile's own, or, where it
// names none, the board's flash map (sizes and erase blocks, no bad blocks).
// The facts point into the profile, which must outlive them.
std::vector<FLASH_DEV_FACTS_S> UPDATE_ProfileFacts(UPDATE_DEVICE_PROFILE_S* pstProfile);

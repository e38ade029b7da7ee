// The device profile that `update -i -json` prints and `fwpack check` reads.
#include <gtest/gtest.h>

#include <string>

#include "apply/device_profile.h"
#include "board/layout.h"
#include "mtd/mtd_device.h"

namespace {

UPDATE_DEVICE_PROFILE_S SampleProfile() {
    UPDATE_DEVICE_PROFILE_S st;
    st.ulBoardId = 0;
    st.boardType = "NVR-EXAMPLE-8";
    st.bVersionRead = true;
    st.pubVersion = "R0116P00";
    st.innerVersion = "KXLPM512T204C07-OLD";
    st.ubootRev = "U-Boot 2010.06 \"quoted\"";
    st.bFloorPresent = true;
    st.floorText = "R0116P00\n";
    st.trustState = "keys";
    st.keyPems = {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"};
    st.stRoot = {0, 1, 1};
    st.bToolArchKnown = true;
    st.stToolArch = {1, 1, 40, 1};
    st.bPartsKnown = true;
    UPDATE_PROFILE_PART_S stPart;
    stPart.device = "/dev/mtd4";
    stPart.stFacts.bKnown = 1;
    stPart.stFacts.ulType = FLASH_MTD_TYPE_NAND;
    stPart.stFacts.ullSize = 8u << 20;
    stPart.stFacts.ulEraseSize = 128u << 10;
    stPart.stFacts.ulBadBlocks = 3;
    st.parts.push_back(stPart);
    UPDATE_PROFILE_PART_S stGone;
    stGone.device = "/dev/ubi0_0";
    st.parts.push_back(stGone);
    st.bRecoverySet = true;
    st.recovery = "in_progress";
    return st;
}

TEST(DeviceProfile, WhatTheDevicePrintsReadsBackTheSame) {
    UPDATE_DEVICE_PROFILE_S stIn = SampleProfile();
    UPDATE_DEVICE_PROFILE_S stOut;
    std::string error;
    std::string text = UPDATE_ProfileToJson(stIn);
    ASSERT_TRUE(UPDATE_ProfileFromJson(text, &stOut, &error)) << error << "\n" << text;
    EXPECT_EQ(stOut.boardType, stIn.boardType);
    EXPECT_TRUE(stOut.bVersionRead);
    EXPECT_EQ(stOut.pubVersion, stIn.pubVersion);
    EXPECT_EQ(stOut.innerVersion, stIn.innerVersion);
    EXPECT_EQ(stOut.ubootRev, stIn.ubootRev);
    EXPECT_TRUE(stOut.bFloorPresent);
    EXPECT_TRUE(stOut.bFloorReadable);
    EXPECT_EQ(stOut.floorText, stIn.floorText);
    EXPECT_EQ(stOut.trustState, "keys");
    EXPECT_EQ(stOut.keyPems, stIn.keyPems);
    EXPECT_EQ(stOut.stRoot.iYaffs2, 0);
    EXPECT_NE(stOut.stRoot.iJffs2, 0);
    EXPECT_TRUE(stOut.bToolArchKnown);
    EXPECT_EQ(stOut.stToolArch.usMachine, 40);
    EXPECT_EQ(stOut.stToolArch.bHardFloat, 1);
    EXPECT_TRUE(stOut.bRecoverySet);
    EXPECT_EQ(stOut.recovery, "in_progress");
    ASSERT_EQ(stOut.parts.size(), 2u);
    EXPECT_EQ(stOut.parts[0].device, "/dev/mtd4");
    EXPECT_EQ(stOut.parts[0].stFacts.ullSize, 8u << 20);
    EXPECT_EQ(stOut.parts[0].stFacts.ulBadBlocks, 3u);
    EXPECT_EQ(stOut.parts[1].stFacts.bKnown, 0u);
    std::vector<FLASH_DEV_FACTS_S> facts = UPDATE_ProfileFacts(&stOut);
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_STREQ(facts[0].pszDev, "/dev/mtd4");
    EXPECT_EQ(FLASH_UsableBytes(facts[0]), (8u << 20) - 3 * (128u << 10));
}

TEST(DeviceProfile, AnUnreadableVersionFileAndFloorStayUnreadable) {
    UPDATE_DEVICE_PROFILE_S stIn = SampleProfile();
    stIn.bVersionRead = false;
    stIn.bFloorReadable = false;
    stIn.trustState = "refuse";
    stIn.trustReason = "the trusted keys in /etc/update/keys/ cannot be read: Permission denied";
    stIn.keyPems.clear();
    UPDATE_DEVICE_PROFILE_S stOut;
    std::string error;
    ASSERT_TRUE(UPDATE_ProfileFromJson(UPDATE_ProfileToJson(stIn), &stOut, &error)) << error;
    EXPECT_FALSE(stOut.bVersionRead);
    EXPECT_TRUE(stOut.bFloorPresent);
    EXPECT_FALSE(stOut.bFloorReadable);
    EXPECT_EQ(stOut.trustState, "refuse");
    EXPECT_EQ(stOut.trustReason, stIn.trustReason);
}

TEST(DeviceProfile, AHandWrittenProfileTakesTheBoardsFlashMap) {
    const std::string text = R"({"profile_version": 1, "board_id": 0, "board_type": "NVR-EXAMPLE-8",
        "public_version": "R0116P00", "inner_version": "X", "minimum_version": "R0115P00",
        "trust": {"keys": []}, "root_fs": {"yaffs2": true, "jffs2": false, "squashfs": false}})";
    UPDATE_DEVICE_PROFILE_S st;
    std::string error;
    ASSERT_TRUE(UPDATE_ProfileFromJson(text, &st, &error)) << error;
    EXPECT_EQ(st.trustState, "none");
    EXPECT_EQ(st.floorText, "R0115P00");
    EXPECT_FALSE(st.bPartsKnown);
    EXPECT_FALSE(st.bToolArchKnown);
    std::vector<FLASH_DEV_FACTS_S> facts = UPDATE_ProfileFacts(&st);
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(0, &pstLayout), 0);
    const FLASH_DEV_FACTS_S* pstKernel = nullptr;
    for (const FLASH_DEV_FACTS_S& f : facts) {
        if (std::string(f.pszDev) == pstLayout->stKernel.pszDev) pstKernel = &f;
    }
    ASSERT_NE(pstKernel, nullptr);
    EXPECT_EQ(pstKernel->ullSize, pstLayout->pstChipMap[FLASH_POS_KERNEL].ulSize);
    EXPECT_EQ(pstKernel->ulBadBlocks, 0u);
}

struct BadProfile {
    const char* pszName;
    const char* pszText;
    const char* pszReason;  // part of the reason given
};

class DeviceProfileRefused : public ::testing::TestWithParam<BadProfile> {};

TEST_P(DeviceProfileRefused, NamesWhatIsWrong) {
    UPDATE_DEVICE_PROFILE_S st;
    std::string error;
    EXPECT_FALSE(UPDATE_ProfileFromJson(GetParam().pszText, &st, &error));
    EXPECT_NE(error.find(GetParam().pszReason), std::string::npos) << error;
}

#define ROOT R"("root_fs": {"yaffs2": true, "jffs2": false, "squashfs": false})"
#define HEAD R"("profile_version": 1, "board_id": 0, "board_type": "B", "public_version": "R0116P00", "inner_version": "X")"

const BadProfile kBadProfiles[] = {
    {"not_json", "{profile_version: 1}", "no valid JSON"},
    {"not_an_object", "[]", "is not an object"},
    {"unknown_member", "{" HEAD ", " ROOT ", \"colour\": 1}", "unknown member \"colour\""},
    {"later_layout", R"({"profile_version": 2, "board_id": 0, "board_type": "B", "public_version": null,
                         "inner_version": null, )" ROOT "}", "profile_version"},
    {"no_board_id", R"({"profile_version": 1, "board_type": "B", "public_version": null, "inner_version": null, )" ROOT "}",
     "lacks \"board_id\""},
    {"board_id_negative", R"({"profile_version": 1, "board_id": -1, "board_type": "B", "public_version": null,
                              "inner_version": null, )" ROOT "}", "out of range"},
    {"board_type_number", R"({"profile_version": 1, "board_id": 0, "board_type": 7, "public_version": null,
                              "inner_version": null, )" ROOT "}", "wrong type"},
    {"no_root_fs", "{" HEAD "}", "lacks \"root_fs\""},
    {"root_fs_partial", "{" HEAD R"(, "root_fs": {"yaffs2": true}})", "lacks \"jffs2\""},
    {"trust_state_unknown", "{" HEAD ", " ROOT R"(, "trust": {"state": "maybe"}})", "none of"},
    {"keys_without_state_keys", "{" HEAD ", " ROOT R"(, "trust": {"state": "none", "keys": ["PEM"]}})", "needs at least"},
    {"key_not_text", "{" HEAD ", " ROOT R"(, "trust": {"keys": [1]}})", "PEM texts"},
    {"partition_without_size", "{" HEAD ", " ROOT R"(, "partitions": [{"device": "/dev/mtd4"}]})", "lacks \"size\""},
    {"bad_blocks_without_erase_size",
     "{" HEAD ", " ROOT R"(, "partitions": [{"device": "/dev/mtd4", "size": 1024, "bad_blocks": 1}]})", "erase_size"},
    {"partitions_not_array", "{" HEAD ", " ROOT R"(, "partitions": {}})", "not an array"},
    {"fraction", "{" HEAD ", " ROOT R"(, "partitions": [{"device": "/dev/mtd4", "size": 1.5}]})", "only integers"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeviceProfileRefused, ::testing::ValuesIn(kBadProfiles),
                         [](const ::testing::TestParamInfo<BadProfile>& stInfo) { return stInfo.param.pszName; });

}  // namespace

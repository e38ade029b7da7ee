#pragma once
// Image kinds: one bit per kind of image; a kind set is the OR of its bits.
#include <cstdint>

constexpr uint16_t UPDATE_TYPE_UIMAGE = 0x1;        // kernel
constexpr uint16_t UPDATE_TYPE_PROGRAM = 0x2;       // application file system
constexpr uint16_t UPDATE_TYPE_UBOOT = 0x4;         // boot loader
constexpr uint16_t UPDATE_TYPE_CONFIG = 0x8;        // configuration partition
constexpr uint16_t UPDATE_TYPE_BOOTLOGO = 0x10;     // boot logo
constexpr uint16_t UPDATE_TYPE_ACTIVEX = 0x20;      // web plug-in
constexpr uint16_t UPDATE_TYPE_UPDATE = 0x40;       // the update tool itself
constexpr uint16_t UPDATE_TYPE_OEM = 0x80;          // OEM customization
constexpr uint16_t UPDATE_TYPE_SLAVEUBOOT = 0x100;  // slave board boot loader
constexpr uint16_t UPDATE_TYPE_SLAVEKERNEL = 0x200;
constexpr uint16_t UPDATE_TYPE_SLAVEPROGRAM = 0x400;
constexpr uint16_t UPDATE_TYPE_TVCONFIG = 0x800;    // TV configuration

constexpr uint16_t UPDATE_TYPE_ALL =
    UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_OEM;  // 0xA3
static_assert(UPDATE_TYPE_ALL == 0xA3);

constexpr unsigned UPDATE_TYPE_COUNT = 12;  // bits 0 to 11

// Pass names of the per-kind passes, indexed by bit number, and of the full-set pass.
constexpr const char* g_apszKindPassName[UPDATE_TYPE_COUNT] = {
    "uImage.bin",   "Program.bin",    "Uboot.bin",       "Config.bin",
    "Bootlog.bin",  "Activex.bin",    "Update.bin",      "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};
constexpr const char* UPDATE_ALL_PASS_NAME = "All.bin";

// Result names of the final per-kind report, indexed by bit number; null: never reported.
constexpr const char* g_apszKindResultName[UPDATE_TYPE_COUNT] = {
    "uImage", "program", "uboot",       "config",       "bootlogo",      "activex",
    nullptr,  "oem",     "slave_uboot", "slave_kernel", "slave_program", nullptr,
};

// Files of the direct single-image update, in the order in which it picks a kind.
struct UPDATE_DIRECT_FILE_S {
    uint16_t usKind;
    const char* pszRemoteName;
    const char* pszLocalFile;
};
constexpr UPDATE_DIRECT_FILE_S g_astDirectFiles[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "/tmp/uImage"},
    {UPDATE_TYPE_PROGRAM, "program.img", "/tmp/program.img"},
    {UPDATE_TYPE_ACTIVEX, "activex.img", "/tmp/activex.img"},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin"},
    {UPDATE_TYPE_SLAVEUBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin"},
    {UPDATE_TYPE_SLAVEKERNEL, "uImage_slave", "/tmp/uImage_slave"},
    {UPDATE_TYPE_SLAVEPROGRAM, "program_slave.img", "/tmp/program_slave.img"},
};

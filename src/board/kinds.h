#pragma once
// Image kinds: one bit per kind of image; a kind set is the OR of its bits.
// g_astKinds describes each kind once: its command words, pass and result
// names, the debug mode's file and how a package finds its member. Where a
// board keeps a partition kind is the one other table, FLASH_KIND_PART_S
// (board/kind_parts.h).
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

// A request for every kind of the full set that the board takes.
inline bool UPDATE_IsFullUpdate(uint32_t ulKinds, uint32_t ulSupportMask) {
    return (ulKinds & UPDATE_TYPE_ALL) == (ulSupportMask & UPDATE_TYPE_ALL);
}

constexpr const char* UPDATE_ALL_PASS_NAME = "All.bin";
constexpr const char* UPDATE_ALL_WORD = "all";  // the command word of the full set

// Where a package keeps a kind's member.
enum UPDATE_SLOT_RULE_E : uint8_t {
    UPDATE_SLOT_PARTITION = 0,  // the descriptor slot of the kind's partition on the board
    UPDATE_SLOT_TOOL,           // the web plug-in's slot + UPDATE_TOOL_SLOT_OFFSET
    UPDATE_SLOT_OEM,            // the web plug-in's slot + UPDATE_OEM_SLOT_OFFSET
    UPDATE_SLOT_NONE,           // no board gives it a slot (it travels inside the oem archive)
};

constexpr unsigned UPDATE_KIND_WORD_NUM = 3;

struct UPDATE_KIND_S {
    uint16_t usKind;                                  // the kind's bit
    const char* pszName;                              // fwpack's word; the relaunch's word when a command word
    const char* apszCmdWords[UPDATE_KIND_WORD_NUM];   // command words asking for it (unused ones null)
    const char* pszPassName;                          // its per-kind pass
    const char* pszResultName;                        // in the final report; null: never reported
    const char* pszDirectRemote;                      // debug mode: the file to fetch; null: not offered
    const char* pszDirectLocal;                       // ... and where it lands
    unsigned uDirectRank;                             // debug mode: the lowest rank asked for is written
    UPDATE_SLOT_RULE_E eSlot;
};

// One row a kind, in the order in which fwpack lists them.
inline constexpr UPDATE_KIND_S g_astKinds[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", {"uImage"}, "uImage.bin", "uImage", "uImage", "/tmp/uImage", 1,
     UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_PROGRAM, "program", {"program", "program.img"}, "Program.bin", "program", "program.img",
     "/tmp/program.img", 2, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_UBOOT, "uboot", {"u-boot", "u-boot.bin", "uboot"}, "Uboot.bin", "uboot", "u-boot.bin",
     "/tmp/u-boot.bin", 4, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_CONFIG, "config", {"config", "config.img"}, "Config.bin", "config", nullptr, nullptr, 0,
     UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_ACTIVEX, "activex", {"activex", "activex.img"}, "Activex.bin", "activex", "activex.img",
     "/tmp/activex.img", 3, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_TVCONFIG, "tvconfig", {"tvconfig", "tvconfig.img"}, "TvConfig.bin", nullptr, nullptr, nullptr, 0,
     UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_SLAVEUBOOT, "slaveuboot", {"slaveuboot"}, "SlaveUboot.bin", "slave_uboot", "u-boot_slave.bin",
     "/tmp/u-boot_slave.bin", 5, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_SLAVEKERNEL, "slavekernel", {"slavekernel"}, "SlaveKernel.bin", "slave_kernel", "uImage_slave",
     "/tmp/uImage_slave", 6, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_SLAVEPROGRAM, "slaveprogram", {"slaveprogram"}, "SlaveProgram.bin", "slave_program",
     "program_slave.img", "/tmp/program_slave.img", 7, UPDATE_SLOT_PARTITION},
    {UPDATE_TYPE_UPDATE, "update", {}, "Update.bin", nullptr, nullptr, nullptr, 0, UPDATE_SLOT_TOOL},
    {UPDATE_TYPE_OEM, "oem", {}, "Oem.bin", "oem", nullptr, nullptr, 0, UPDATE_SLOT_OEM},
    {UPDATE_TYPE_BOOTLOGO, "bootlogo", {}, "Bootlog.bin", "bootlogo", nullptr, nullptr, 0, UPDATE_SLOT_NONE},
};
static_assert(sizeof(g_astKinds) / sizeof(g_astKinds[0]) == UPDATE_TYPE_COUNT, "one row for every kind bit");

// The row of one kind bit; null for anything else.
constexpr const UPDATE_KIND_S* UPDATE_FindKind(uint32_t ulKind) {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        if (stKind.usKind == ulKind) return &stKind;
    }
    return nullptr;
}

// The row with this command word; null when no kind has it.
const UPDATE_KIND_S* UPDATE_FindKindByWord(const char* pszWord);

// The word that asks for exactly this kind on a command line; null when none does.
const char* UPDATE_KindCmdWord(uint32_t ulKind);

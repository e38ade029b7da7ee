#pragma once
// What machine an update tool image is built for, read from its ELF header:
// the running tool compares a packaged tool with itself before it runs it,
// and fwpack compares the tool it packs with the board's CPU.
#include <cstddef>
#include <cstdint>
#include <string>

// The fields of the ELF header that decide whether a kernel and C library
// can run the executable.
struct UPDATE_TOOL_ARCH_S {
    uint8_t ucClass;      // EI_CLASS: 1 32-bit, 2 64-bit
    uint8_t ucData;       // EI_DATA: 1 little-endian, 2 big-endian
    uint16_t usMachine;   // e_machine (40 ARM, 183 AArch64, 62 x86-64, 3 i386)
    uint8_t bHardFloat;   // 32-bit ARM: the EABI hard-float flag of e_flags; else 0
};

// Bytes of the file start that UPDATE_ParseToolArch needs (the ELF64 header).
constexpr std::size_t UPDATE_TOOL_ARCH_HEAD_LEN = 64;

enum UPDATE_TOOL_KIND_E : int {
    UPDATE_TOOL_ELF = 0,      // an ELF executable (e_type EXEC or DYN)
    UPDATE_TOOL_SCRIPT = 1,   // "#!": the device's own interpreter runs it
    UPDATE_TOOL_UNKNOWN = -1  // neither: no kernel would start it
};

// Reads the identity of an image from its first ulLen bytes.
UPDATE_TOOL_KIND_E UPDATE_ParseToolArch(const unsigned char* pucHead, std::size_t ulLen, UPDATE_TOOL_ARCH_S* pstArch);

// The same for the ulLength bytes at ulOffset of a file (a package member,
// or a whole file with ulOffset 0 and ulLength UINT64_MAX). A file that
// cannot be read is UPDATE_TOOL_UNKNOWN.
//
// For an ELF one, *pDamage (when given) is empty when the bytes hold a whole
// executable: an ELF header of its class's size, a non-zero entry point,
// program headers of the class's entry size inside the bytes, at least one
// loadable segment and every loadable segment's file bytes inside them. Else
// it says what is missing ("its program headers end at byte 5264, the file
// at 52"): the first bytes of an executable, or one cut short, name their
// machine like the whole one but no kernel can run them.
UPDATE_TOOL_KIND_E UPDATE_ReadToolArch(const char* pszPath, uint64_t ullOffset, uint64_t ullLength,
                                       UPDATE_TOOL_ARCH_S* pstArch, std::string* pDamage = nullptr);

// The running executable's own identity; false when /proc/self/exe cannot
// be read.
bool UPDATE_SelfToolArch(UPDATE_TOOL_ARCH_S* pstArch);

bool UPDATE_SameToolArch(const UPDATE_TOOL_ARCH_S& stA, const UPDATE_TOOL_ARCH_S& stB);

// "armhf (ELF 32-bit LSB, ARM, hard-float)"; an unnamed one as
// "ELF 64-bit MSB, machine 21".
std::string UPDATE_DescribeToolArch(const UPDATE_TOOL_ARCH_S& stArch);

// The CPUs a package can be made for, by their Debian architecture names
// (armhf, armel, arm64, amd64, i386); false for another name.
bool UPDATE_NamedToolArch(const char* pszName, UPDATE_TOOL_ARCH_S* pstArch);

// The recorder's CPU, which every board of the layout table has: 32-bit ARM
// with the hard-float ABI.
constexpr const char* UPDATE_BOARD_CPU = "armhf";

// fwpack: the package tool of the firmware makers.
#include <cstdio>
#include <string>
#include <vector>

#include "fwpack.h"

namespace {

void PrintUsage(FILE* pOut) {
    std::fputs(
        "usage:\n"
        "  fwpack create -o FILE [--board ID] [--inner TEXT] [--second TEXT] [--pub TEXT]\n"
        "                [--compat NAME$NAME...] [--image KIND=FILE]... [--slot N=FILE]...\n"
        "                [--desc DESCFILE] [--sign-key KEY.pem] [test options]\n"
        "  fwpack sign --key KEY.pem FILE\n"
        "  fwpack info [--board ID] FILE\n"
        "  fwpack verify [--pubkey PUB.pem] FILE\n"
        "  fwpack locate PATH...\n"
        "\n"
        "image kinds: uImage program uboot config activex tvconfig slaveuboot slavekernel\n"
        "             slaveprogram update (the update tool, web plug-in slot + 3)\n"
        "             oem (the customization archive, web plug-in slot + 5)\n"
        "test options (packages broken on purpose):\n"
        "  --count N               write N as the descriptor count\n"
        "  --crc-text TEXT         write TEXT as the crcSum field\n"
        "  --bad-crc               write the payload CRC plus one\n"
        "  --past-end SLOT         make the member at SLOT run 4096 bytes past the end\n"
        "  --set SLOT.FIELD=VALUE  set a descriptor field (length, offset, flash, reserved)\n"
        "  --truncate BYTES        cut the finished file to BYTES bytes\n"
        "sign signs the package in place with an ECDSA P-256 key (openssl ecparam -name\n"
        "prime256v1 -genkey -noout -out KEY.pem); info shows the signing key's fingerprint.\n"
        "verify exits 0 when the table reads, the payload CRC matches, no member runs\n"
        "past the end of the file and, with --pubkey, the package carries a valid\n"
        "signature by that key; 1 otherwise; 2 on a usage error.\n"
        "locate prints what the update tool's location checks say about each path.\n",
        pOut);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") return FWPACK_Create(args);
    if (command == "info") return FWPACK_Info(args);
    if (command == "verify") return FWPACK_Verify(args);
    if (command == "sign") return FWPACK_Sign(args);
    if (command == "locate") return FWPACK_Locate(args);
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "fwpack: unknown command '%s'\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}

// fwpack: the package tool of the firmware makers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwpack.h"
#include "package/pack_digest.h"

namespace {

const char kCreateUsage[] =
    "  fwpack create -o FILE [--board ID] [--inner TEXT] [--second TEXT] [--pub TEXT]\n"
    "                [--compat NAME$NAME...] [--image KIND=FILE]... [--slot N=FILE]...\n"
    "                [--desc DESCFILE] [--sign-key KEY.pem] [--tool-arch ARCH] [test options]\n";
const char kCreateDetails[] =
    "image kinds: uImage program uboot config activex tvconfig slaveuboot slavekernel\n"
    "             slaveprogram update (the update tool, web plug-in slot + 3)\n"
    "             oem (the customization archive, web plug-in slot + 5)\n"
    "the update image must be an ELF executable for the board's CPU, armhf, or\n"
    "for --tool-arch ARCH (armhf, armel, arm64, amd64, i386)\n"
    "test options (packages broken on purpose):\n"
    "  --any-tool              take any file as the update image (FWPACK_ANY_TOOL=1 too)\n"
    "  --count N               write N as the descriptor count\n"
    "  --crc-text TEXT         write TEXT as the crcSum field\n"
    "  --bad-crc               write the payload CRC plus one\n"
    "  --past-end SLOT         make the member at SLOT run 4096 bytes past the end\n"
    "  --set SLOT.FIELD=VALUE  set a descriptor field (length, offset, flash, reserved)\n"
    "  --truncate BYTES        cut the finished file to BYTES bytes\n";
const char kSignUsage[] = "  fwpack sign --key KEY.pem FILE\n";
const char kSignDetails[] =
    "signs the package in place with an ECDSA P-256 key (openssl ecparam -name\n"
    "prime256v1 -genkey -noout -out KEY.pem); info shows the signing key's fingerprint.\n";
const char kInfoUsage[] = "  fwpack info [--json] [--board ID] FILE\n";
const char kInfoDetails[] =
    "prints the header, every descriptor, the signature and the payload CRC as the update\n"
    "tool reads them;\n"
    "--json prints them as one JSON object (the readers' messages then go to standard error).\n";
const char kVerifyUsage[] = "  fwpack verify [--board ID] [--pubkey PUB.pem] FILE\n";
const char kVerifyDetails[] =
    "exits 0 when the table reads, the payload CRC matches, no member runs\n"
    "past the end of the file, every name is terminated and, with --pubkey, the\n"
    "package carries a valid signature by that key; 1 otherwise; 2 on a usage error.\n";
const char kExtractUsage[] = "  fwpack extract [--board ID] FILE [-o DIR] [KIND...]\n";
const char kExtractDetails[] =
    "writes each member to DIR/KIND (default directory ., created when missing), or only the\n"
    "named kinds; a member at a slot that no kind of the board (--board, default 0) names goes\n"
    "to DIR/slotN. Prints each file written.\n";
#ifdef FWPACK_CHECK
const char kCheckUsage[] = "  fwpack check --device PROFILE [--force] [KIND...] FILE\n";
const char kCheckDetails[] =
    "answers what update -check would on the device of PROFILE (update -i -json; --from-device\n"
    "is the same option), naming each refusal; exits with the status that -check would.\n";
#endif
const char kLocateUsage[] = "  fwpack locate PATH...\n";
const char kLocateDetails[] = "prints what the update tool's location checks say about each path.\n";

struct Command {
    const char* pszName;
    int (*pfnRun)(const std::vector<std::string>& args);
    const char* pszUsage;
    const char* pszDetails;
};

const Command g_astCommands[] = {
    {"create", FWPACK_Create, kCreateUsage, kCreateDetails},
    {"sign", FWPACK_Sign, kSignUsage, kSignDetails},
    {"info", FWPACK_Info, kInfoUsage, kInfoDetails},
    {"verify", FWPACK_Verify, kVerifyUsage, kVerifyDetails},
    {"extract", FWPACK_Extract, kExtractUsage, kExtractDetails},
    {"locate", FWPACK_Locate, kLocateUsage, kLocateDetails},
#ifdef FWPACK_CHECK
    {"check", FWPACK_Check, kCheckUsage, kCheckDetails},
#endif
};

void PrintUsage(FILE* pOut) {
    std::fputs("usage:\n", pOut);
    for (const Command& stCmd : g_astCommands) std::fputs(stCmd.pszUsage, pOut);
    // Every command's notes under its own name, so that none runs into the next.
    for (const Command& stCmd : g_astCommands) {
        std::fprintf(pOut, "\n%s:\n", stCmd.pszName);
        std::fputs(stCmd.pszDetails, pOut);
    }
    std::fputs("\nfwpack COMMAND --help prints the usage of one command.\n", pOut);
}

void PrintCommandUsage(const Command& stCmd) {
    std::fputs("usage:\n", stdout);
    std::fputs(stCmd.pszUsage, stdout);
    std::fputs(stCmd.pszDetails, stdout);
}

bool AsksForHelp(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "-h") return true;
    for (const std::string& arg : args) {
        if (arg == "--help") return true;
    }
    return false;
}

// How the payload CRC takes the bytes of a cached package: measured on the
// first windows of the pass (the default), or fixed by FWPACK_FILE_PASS=map
// or =read so that a benchmark can time both.
void ChooseFilePass() {
    const char* pszMode = std::getenv("FWPACK_FILE_PASS");
    if (!pszMode) return;
    if (std::strcmp(pszMode, "map") == 0) UPDATE_Run().ePassMode = UPDATE_PassMode::kMap;
    if (std::strcmp(pszMode, "read") == 0) UPDATE_Run().ePassMode = UPDATE_PassMode::kRead;
}

}  // namespace

int main(int argc, char** argv) {
    ChooseFilePass();
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& stCmd : g_astCommands) {
        if (command != stCmd.pszName) continue;
        if (AsksForHelp(args)) {
            PrintCommandUsage(stCmd);
            return 0;
        }
        return stCmd.pfnRun(args);
    }
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "fwpack: unknown command '%s'\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}

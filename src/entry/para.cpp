#include "entry/para.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "build_config.h"
#include "common/fixed_text.h"
#include "foundation/log.h"
#include "board/layout.h"
#include "board/kinds.h"

namespace {

struct FirstWordBound {
    const char* pszWord;
    int iMin;
    int iMax;  // -1: no upper bound
};

constexpr FirstWordBound kFirstWordBounds[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, -1},
    {"-local", 3, -1}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

bool IsOneOf(const char* pszWord, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (std::strcmp(pszWord, w) == 0) return true;
    }
    return false;
}

uint16_t SupportedKinds(uint32_t ulKinds) {
    return static_cast<uint16_t>(ulKinds & g_pstFlashLayout->ulSupportMask);
}

bool FirstWordOutOfBounds(int iArgc, char** ppszArgv) {
    if (iArgc < 2) return false;
    for (const auto& bound : kFirstWordBounds) {
        if (std::strcmp(ppszArgv[1], bound.pszWord) != 0) continue;
        return iArgc < bound.iMin || (bound.iMax >= 0 && iArgc > bound.iMax);
    }
    return false;
}

// Appends an unrecognised word and one blank; once a word no longer fits,
// nothing more is appended.
class ExtraArgs {
public:
    ExtraArgs(char* pszText, std::vector<std::string>* pWords) : m_pszText(pszText), m_pWords(pWords) {}
    void Add(const char* pszWord) {
        if (m_bFull) return;
        char szWord[UPDATE_EXTRA_ARGS_LEN];
        if (!text::Format(szWord, sizeof(szWord), "%s ", pszWord) ||
            !text::AppendWhole(m_pszText, UPDATE_EXTRA_ARGS_LEN, szWord)) {
            m_bFull = true;
            return;
        }
        if (m_pWords) m_pWords->emplace_back(pszWord);
    }

private:
    char* m_pszText;
    std::vector<std::string>* m_pWords;
    bool m_bFull = false;
};

// The field an option's value is copied to.
enum class ValueInto { kRemote, kPath, kCloudUrl, kUser, kPassword };

// An option word that takes the following word as its value.
struct ValueOption {
    std::initializer_list<const char*> words;
    int iTransType;    // the transfer it chooses; -1: none
    bool bPathFlag;    // its value is the path of the files
    bool bRebootFlag;  // it asks for the reboot after the update
    ValueInto eInto;
};

const ValueOption kValueOptions[] = {
    {{"-tftp"}, UPDATE_TRANS_TFTP, false, false, ValueInto::kRemote},
    {{"-ftp"}, UPDATE_TRANS_FTP, false, false, ValueInto::kRemote},
    {{"-local"}, UPDATE_TRANS_LOCAL, true, true, ValueInto::kPath},
    {{"-mycloud"}, UPDATE_TRANS_CLOUD, false, false, ValueInto::kCloudUrl},
    {{"-path", "-P"}, -1, true, false, ValueInto::kPath},
    {{"-u", "-username"}, -1, false, false, ValueInto::kUser},
    {{"-p", "-password"}, -1, false, false, ValueInto::kPassword},
};

// Sets what the option chooses and copies its value.
void TakeValue(const ValueOption& stOption, const char* pszValue, UPDATE_PARA_S* pstPara) {
    if (stOption.iTransType >= 0) pstPara->TransType = static_cast<uint16_t>(stOption.iTransType);
    if (stOption.bRebootFlag) pstPara->RebootFlag = 1;
    if (stOption.bPathFlag) pstPara->PathFlag = 1;
    switch (stOption.eInto) {
        case ValueInto::kRemote: text::Copy(pstPara->Remote, pszValue); break;
        case ValueInto::kPath: text::Copy(pstPara->Path, pszValue); break;
        case ValueInto::kCloudUrl: text::Copy(pstPara->CloudUrl, pszValue); break;
        case ValueInto::kUser: text::Copy(pstPara->User, pszValue); break;
        case ValueInto::kPassword: text::Copy(pstPara->Password, pszValue); break;
    }
}

// The row of an option table that has this word; null when none has.
template <typename Option, std::size_t N>
const Option* FindOption(const Option (&astTable)[N], const char* pszWord) {
    for (const Option& stOption : astTable) {
        if (IsOneOf(pszWord, stOption.words)) return &stOption;
    }
    return nullptr;
}

// An option word that asks for a command instead of an update.
struct CommandOption {
    std::initializer_list<const char*> words;
    uint16_t usCmdType;
};

const CommandOption kCommandOptions[] = {
    {{"-version", "-ver", "-v"}, UPDATE_CMD_VERSION},
    {{"-i", "-innerversion"}, UPDATE_CMD_INNERVERSION},
    {{"-help", "-h"}, UPDATE_CMD_HELP},
};

// The kinds a command word asks for; 0 when it names none.
uint32_t KindsOfWord(const char* pszWord) {
    if (std::strcmp(pszWord, UPDATE_ALL_WORD) == 0) return UPDATE_TYPE_ALL;
    const UPDATE_KIND_S* pstKind = UPDATE_FindKindByWord(pszWord);
    return pstKind ? pstKind->usKind : 0;
}

}  // namespace

int UPDATE_ParseArgs(int iArgc, char** ppszArgv, UPDATE_PARA_S* pstPara, char* pszExtraArgs,
                     std::vector<std::string>* pExtraWords) {
    if (pExtraWords) pExtraWords->clear();
    pstPara->UpdateType = 0;
    pstPara->CmdType = UPDATE_CMD_HELP;
    pstPara->TransType = UPDATE_TRANS_TFTP;
    pstPara->RebootFlag = 1;
    pstPara->DebugFlag = 0;
    pstPara->PathFlag = 0;
    pstPara->CheckFlag = 0;
    text::Copy(pstPara->User, "admin");
    text::Copy(pstPara->Password, UPDATE_BUILD_FTP_PASSWORD);
    pstPara->Remote[0] = '\0';
    pstPara->Path[0] = '\0';

    if (FirstWordOutOfBounds(iArgc, ppszArgv)) return -1;

    ExtraArgs extra(pszExtraArgs, pExtraWords);
    bool bUnknown = false;
    bool bStopWord = false;

    for (int i = 1; i < iArgc; ++i) {
        const char* w = ppszArgv[i];
        if (const ValueOption* pstOption = FindOption(kValueOptions, w)) {
            if (i + 1 >= iArgc) {
                // Nothing left to take as the value: the word is not understood.
                extra.Add(w);
                bUnknown = true;
                continue;
            }
            ++i;
            TakeValue(*pstOption, ppszArgv[i], pstPara);
            continue;
        }

        if (const CommandOption* pstCommand = FindOption(kCommandOptions, w)) {
            // A command instead of an update: nothing to update so far.
            pstPara->UpdateType = 0;
            pstPara->CmdType = pstCommand->usCmdType;
            bStopWord = true;
        } else if (IsOneOf(w, {"-d", "-debug"})) {
            pstPara->DebugFlag = 1;
        } else if (IsOneOf(w, {"-check", "-c"})) {
            pstPara->CheckFlag = 1;
        } else if (IsOneOf(w, {"-reboot", "-r"})) {
            pstPara->RebootFlag = 1;
        } else if (IsOneOf(w, {"-wait", "-w"})) {
            pstPara->RebootFlag = 0;
        } else if (IsOneOf(w, {"-force", "-f"})) {
            pstPara->ForceFlag = 1;
        } else if (uint32_t ulKinds = KindsOfWord(w); ulKinds != 0) {
            pstPara->UpdateType = static_cast<uint16_t>(pstPara->UpdateType | SupportedKinds(ulKinds));
        } else if (std::strcmp(w, "-loop") == 0) {
            bStopWord = true;
        } else if (std::strcmp(w, "-fix") == 0) {
            pstPara->FixFlag = 1;
        } else if (std::strcmp(w, "0") == 0) {
            pstPara->FixValue = 0;
        } else if (std::strcmp(w, "1") == 0) {
            pstPara->FixValue = 1;
        } else {
            extra.Add(w);
            bUnknown = true;
        }
    }

    if (!bStopWord) pstPara->UpdateType = static_cast<uint16_t>(pstPara->UpdateType | UPDATE_TYPE_UPDATE);
    return bUnknown ? -1 : 0;
}

void UPDATE_PrintUsage() {
    std::printf("Update %s\n", UPDATE_BUILD_TOOL_VERSION);
    std::puts("update software of device.\n");
    std::puts("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n");
    std::puts("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n");
    std::puts("PROTOCOL:");
    std::puts("        -tftp           load remote file with tftp protocol");
    std::puts("        -ftp            load remote file with  ftp protocol");
    std::puts("        -local          load file from local path");
    std::puts("        -mycloud        load file from cloud");
    std::puts("FILE:");
    std::puts("        all             update uImage, program and webctrl of device");
    std::puts("        uImage          update uImage  of device");
    std::puts("        program         update program of device");
    std::puts("        config          update config of device");
    std::puts("        u-boot          update u-boot  of device");
    std::puts("        activex         update activex and logo of device");
    uint32_t ulMask = g_pstFlashLayout->ulSupportMask;
    if (ulMask & UPDATE_TYPE_SLAVEUBOOT) std::puts("        slaveuboot      update slave uboot of device");
    if (ulMask & UPDATE_TYPE_SLAVEKERNEL) std::puts("        slavekernel     update slave kernel of device");
    if (ulMask & UPDATE_TYPE_SLAVEPROGRAM) std::puts("        slaveprogram    update slave program of device");
    std::puts("OPTION:");
    std::puts("        -username ftp username to be used");
    std::puts("        -password ftp password to be used");
    std::puts("        -reboot   reboot  device after update");
    std::puts("        -wait     not reboot device after update");
    std::puts("        -force    force update and ignore version");
    std::puts("        -path     path of files in tftp or ftp server");
    std::puts("        -help     print help");
}

int UPDATE_CheckIpAddr(const char* pszAddr) {
    int iDots = 0;
    int iDigits = 0;
    for (const char* p = pszAddr; *p; ++p) {
        if (*p == '.') {
            if (iDigits == 0 || iDigits > 3) {
                UPDATE_LOG("ip address  error(j)\n");
                return -1;
            }
            ++iDots;
            iDigits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++iDigits;
        } else {
            return -1;
        }
    }
    if (iDots == 3 && iDigits >= 1 && iDigits <= 3) return 0;
    UPDATE_LOG("ip address  error(i)\n");
    return -1;
}

int UPDATE_CheckRemote(const UPDATE_PARA_S* pstPara) {
    uint16_t usTrans = pstPara->TransType;
    if (UPDATE_IsLocalTrans(usTrans) || usTrans == UPDATE_TRANS_CLOUD) return 0;
    if (pstPara->Remote[0] == '\0') {
        UPDATE_PrintUsage();
        return -1;
    }
    int iRet = UPDATE_CheckIpAddr(pstPara->Remote);
    if (iRet != 0) {
        UPDATE_LOG("invalid remote address: %s\n", pstPara->Remote);
        return iRet;
    }
    return 0;
}

void UPDATE_LogPara(int iArgc, char** ppszArgv, const UPDATE_PARA_S* pstPara) {
    char szLine[UPDATE_PATH_LEN] = {};
    bool bFull = false;
    for (int i = 0; i < iArgc && !bFull; ++i) {
        const ValueOption* pstOption = i > 0 ? FindOption(kValueOptions, ppszArgv[i - 1]) : nullptr;
        if (pstOption && pstOption->eInto == ValueInto::kPassword) continue;
        char szWord[UPDATE_PATH_LEN];
        bFull = !text::Format(szWord, sizeof(szWord), "%s ", ppszArgv[i]) ||
                !text::AppendWhole(szLine, szWord);
    }
    UPDATE_LOG("Start update process: %s\n", szLine);
    UPDATE_LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, Remote:%s, User:%s\n",
                    static_cast<unsigned>(pstPara->TransType), static_cast<unsigned>(pstPara->UpdateType),
                    static_cast<unsigned>(pstPara->ForceFlag), pstPara->Remote, pstPara->User);
}

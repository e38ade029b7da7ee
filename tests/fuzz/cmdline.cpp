// The command line from outside: the request parser, the address check and
// the option text that hands the request to a packaged tool, and the shell
// quoting of outside texts.
#include <cstring>
#include <memory>

#include "apply/tool_args.h"
#include "common/shell_quote.h"
#include "entry/para.h"
#include "board/layout.h"
#include "fuzz_support.h"

namespace {

// Reads one word as a POSIX shell would read the quoted text: single-quoted
// runs and backslash-escaped characters. False when anything else appears,
// or when the text is more than one word.
bool UnquoteShellWord(const std::string& quoted, std::string* pOut) {
    pOut->clear();
    std::size_t i = 0;
    while (i < quoted.size()) {
        char c = quoted[i];
        if (c == '\'') {
            std::size_t uEnd = quoted.find('\'', i + 1);
            if (uEnd == std::string::npos) return false;
            pOut->append(quoted, i + 1, uEnd - i - 1);
            i = uEnd + 1;
        } else if (c == '\\' && i + 1 < quoted.size()) {
            pOut->push_back(quoted[i + 1]);
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return UPDATE_SelectLayout(&g_pstFlashLayout) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    std::vector<std::string> words = fuzzsupport::Words(pucData, uLen, 40);
    std::vector<char*> argv;
    std::string name = "update";
    argv.push_back(name.data());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int iArgc = static_cast<int>(argv.size() - 1);

    UPDATE_PARA_S stPara = {};
    std::unique_ptr<char[]> pszExtra(new char[UPDATE_EXTRA_ARGS_LEN]());
    (void)UPDATE_ParseArgs(iArgc, argv.data(), &stPara, pszExtra.get());
    if (!memchr(pszExtra.get(), '\0', UPDATE_EXTRA_ARGS_LEN)) __builtin_trap();
    UPDATE_LogPara(iArgc, argv.data(), &stPara);
    (void)UPDATE_CheckRemote(&stPara);

    std::unique_ptr<char[]> pszText(new char[UPDATE_PATH_LEN]());
    UPDATE_EncodePara(&stPara, pszExtra.get(), pszText.get());
    if (!memchr(pszText.get(), '\0', UPDATE_PATH_LEN)) __builtin_trap();

    // The option text is read again by the packaged tool, word by word.
    std::vector<std::string> again{"update"};
    std::string line(pszText.get());
    for (std::size_t uPos = 0; uPos < line.size();) {
        std::size_t uEnd = line.find(' ', uPos);
        if (uEnd == std::string::npos) uEnd = line.size();
        if (uEnd > uPos) again.push_back(line.substr(uPos, uEnd - uPos));
        uPos = uEnd + 1;
    }
    std::vector<char*> argv2;
    for (std::string& w : again) argv2.push_back(w.data());
    argv2.push_back(nullptr);
    UPDATE_PARA_S stAgain = {};
    std::unique_ptr<char[]> pszExtra2(new char[UPDATE_EXTRA_ARGS_LEN]());
    (void)UPDATE_ParseArgs(static_cast<int>(argv2.size() - 1), argv2.data(), &stAgain, pszExtra2.get());

    // Every outside text reaches a shell command as exactly itself.
    for (const std::string& w : words) {
        std::string back;
        if (!UnquoteShellWord(ShellQuote(w), &back) || back != w) __builtin_trap();
    }
    return 0;
}

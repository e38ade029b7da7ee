#include "apply/tool_args.h"

#include "common/fixed_text.h"
#include "common/text_sizes.h"
#include "board/kinds.h"

void UPDATE_EncodeType(uint32_t ulType, int iStrict, char* pszText) {
    // Every kind the parser has a word for relaunches as that word: without it
    // a TV configuration pass would relaunch as "all " and rewrite the full set.
    const char* pszWord = UPDATE_KindCmdWord(ulType);
    if (!pszWord && iStrict == 0) pszWord = UPDATE_ALL_WORD;
    if (!pszWord) return;
    text::Append(pszText, UPDATE_PATH_LEN, pszWord);
    text::Append(pszText, UPDATE_PATH_LEN, " ");
}

void UPDATE_EncodeFlags(uint16_t usForce, uint16_t usReboot, char* pszText) {
    if (usForce == 1) text::Append(pszText, UPDATE_PATH_LEN, " -f");
    text::Append(pszText, UPDATE_PATH_LEN, usReboot == 1 ? " -r" : " -w");
}

void UPDATE_EncodePara(const UPDATE_PARA_S* pstPara, const char* pszExtraArgs, char* pszText) {
    UPDATE_EncodeType(pstPara->UpdateType & ~UPDATE_TYPE_UPDATE, 1, pszText);
    if (pstPara->ForceFlag == 1) text::Append(pszText, UPDATE_PATH_LEN, "-f ");
    if (pstPara->RebootFlag == 0) text::Append(pszText, UPDATE_PATH_LEN, "-w ");
    // A verification or debug request stays one in the packaged tool's hands.
    if (pstPara->CheckFlag == 1) text::Append(pszText, UPDATE_PATH_LEN, "-check ");
    if (pstPara->DebugFlag == 1) text::Append(pszText, UPDATE_PATH_LEN, "-d ");
    text::Append(pszText, UPDATE_PATH_LEN, pszExtraArgs);
}

std::vector<std::string> UPDATE_EncodeParaWords(const UPDATE_PARA_S* pstPara,
                                                const std::vector<std::string>& extraWords) {
    std::vector<std::string> words;
    if (const char* pszWord = UPDATE_KindCmdWord(pstPara->UpdateType & ~UPDATE_TYPE_UPDATE)) words.emplace_back(pszWord);
    if (pstPara->ForceFlag == 1) words.emplace_back("-f");
    if (pstPara->RebootFlag == 0) words.emplace_back("-w");
    if (pstPara->CheckFlag == 1) words.emplace_back("-check");
    if (pstPara->DebugFlag == 1) words.emplace_back("-d");
    words.insert(words.end(), extraWords.begin(), extraWords.end());
    return words;
}

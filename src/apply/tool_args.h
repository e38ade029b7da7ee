#pragma once
// The command line of an update tool that this run starts itself (the
// packaged tool it hands over to or relaunches): the request encoded back
// into the parser's words.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/para.h"

// The encoders append to a text of UPDATE_PATH_LEN bytes.
void UPDATE_EncodeType(uint32_t ulType, int iStrict, char* pszText);
void UPDATE_EncodeFlags(uint16_t usForce, uint16_t usReboot, char* pszText);
void UPDATE_EncodePara(const UPDATE_PARA_S* pstPara, const char* pszExtraArgs, char* pszText);
// The words of UPDATE_EncodePara, each one word as it stood on the command
// line (extraWords: the words the parser did not recognise).
std::vector<std::string> UPDATE_EncodeParaWords(const UPDATE_PARA_S* pstPara,
                                                const std::vector<std::string>& extraWords);

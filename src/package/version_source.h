#pragma once
// What is installed on the device: the firmware's version file, the board type
// and the boot loader revision.
#include <cstdio>

constexpr unsigned UPDATE_VERSION_LEN = 128;
constexpr unsigned UPDATE_BUILD_DATE_LEN = 11;
constexpr unsigned UPDATE_BUILD_TIME_LEN = 9;
constexpr const char* UPDATE_UNKNOWN = "Unknown";
constexpr const char* UPDATE_VERSION_FILE = "/.version";

// Buffers: public and inner version UPDATE_VERSION_LEN bytes, date
// UPDATE_BUILD_DATE_LEN, time UPDATE_BUILD_TIME_LEN. Returns 0 when the file
// was read, -1 when it could not be opened.
int UPDATE_GetLocalVersion(char* pszPubVersion, char* pszInnerVersion, char* pszBuildDate,
                           char* pszBuildTime);
// The line reader of UPDATE_GetLocalVersion on an open version file: "PUB:",
// "INN:" and "BUILD:" lines give the first word(s) after the prefix, the last
// such line winning; values the file does not give leave the buffers as they
// were.
void UPDATE_ReadVersionLines(FILE* pFile, char* pszPubVersion, char* pszInnerVersion, char* pszBuildDate,
                             char* pszBuildTime);
// The reader behind the two below: the first line (at most 255 characters)
// of the command's output with its newline dropped, cut to 127 characters;
// 0, or -1 with "Unknown" stored when the command gave no line.
int UPDATE_ReadCmdFirstLine(const char* pszCmd, char* pszOut);
// Outputs of UPDATE_VERSION_LEN bytes; 0, or -1 with "Unknown" stored.
int UPDATE_GetBoardType(char* pszBoardType);
int UPDATE_GetUbootRev(char* pszUbootRev);

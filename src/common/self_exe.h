#pragma once
#include <string>

// The running executable itself, whatever its path names now.
constexpr const char* UPDATE_SELF_EXE_LINK = "/proc/self/exe";

// The path of the running executable (the link /proc/self/exe), however long.
// False with errno set when the link cannot be read.
bool ReadSelfExe(std::string& path);

#pragma once
#include <string>

// The path of the running executable (the link /proc/self/exe), however long.
// False with errno set when the link cannot be read.
bool ReadSelfExe(std::string& path);

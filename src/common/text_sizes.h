#pragma once
// Sizes of the tool's fixed text buffers, shared by every module.

constexpr unsigned UPDATE_PATH_LEN = 512;      // paths and command lines
constexpr unsigned UPDATE_NAME_LEN = 32;       // server address, user, password
constexpr unsigned UPDATE_URL_LEN = 256;       // cloud location
constexpr unsigned UPDATE_EXTRA_ARGS_LEN = 512;

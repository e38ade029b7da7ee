#pragma once
// Checks a zip archive from a package before it is unpacked: every member,
// under every name the archive gives it - the central directory's, its local
// header's, and the Unicode Path extra fields of both, which Info-ZIP's
// unzip prefers - must stay below the directory it is unpacked into, all of
// a member's names must be the same, and no member may be a symbolic link
// (a link could carry later members out of that directory).
#include <cstddef>

// 1 when a member name stays below the unpack directory: not empty, no NUL,
// not absolute, and no ".." among its parts ('/' and '\' both separate parts).
int UPDATE_IsSafeZipName(const char* pszName, std::size_t uLen);

// 0 when the archive can be unpacked safely; -1 when it cannot be read as a
// plain (not split, not zip64) zip archive whose entries follow one another
// from its start to its central directory, or when a member is unsafe. The
// offending member's name, if any, is stored in pszBad (cut to uBadCap - 1).
int UPDATE_CheckZipMembers(const char* pszPath, char* pszBad, std::size_t uBadCap);

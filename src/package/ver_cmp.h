#pragma once
// Ordering of public version strings: each is decoded into a five-character
// Type and a nine-digit Value; an image goes over the board's version only
// when its Value is greater within the same Type.

constexpr unsigned VER_VALUE_LEN = 9;  // Value out: VER_VALUE_LEN + 1 bytes
constexpr unsigned VER_TYPE_LEN = 5;   // Type out: VER_TYPE_LEN + 1 bytes

// Decodes one public version. Returns 1 when valid, 0 when invalid. *piC is
// only ever set to 1 (a customised version); the caller starts it at 0.
int UPDATE_ParseVersion(const char* pszVersion, char* pszValue, char* pszType, int* piC);

// 1 when the image is to be installed over the board's version, 0 when they
// are equal or one of them is invalid, -1 when the image is older, of another
// Type, or a version is missing.
int UPDATE_CompareVersion(const char* pszImgVersion, const char* pszBoardVersion);

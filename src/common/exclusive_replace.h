#pragma once
// Replaces a file whole, safely in a directory that others may write (/tmp):
// the text goes into a temporary file of a random name beside the target,
// created exclusively and never through a link (O_EXCL | O_NOFOLLOW), which
// is then renamed over the target. rename() replaces whatever stood at the
// name (a planted link is replaced, not followed); a reader sees the old
// text or the new one, never a part.
#include <sys/types.h>

#include <cstddef>

// 0, or -1 with errno; on failure the temporary file is removed and the
// target is left as it was.
int UPDATE_ReplaceFileExclusive(const char* pszPath, const char* pData, std::size_t ulLen, mode_t mode);

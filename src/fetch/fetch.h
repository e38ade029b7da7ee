#pragma once
// Getting the package onto the device: busybox tftp or ftpget through the
// shell, or the HTTP download, into /tmp/Program.bin; then the first two
// blocks of its header (version text and compatible board list).
#include <cstdint>

struct UPDATE_PACK_COPY_S;

constexpr int UPDATE_FETCH_ATTEMPTS = 3;        // one second apart
constexpr int UPDATE_TFTP_BLOCK_SIZE = 8192;
constexpr unsigned UPDATE_FETCH_FILE_MODE = 0600;

// Creates the file a download program will write, fresh (whatever stood at
// the name is removed first; exclusive, never through a link, mode 0600).
// False after "cannot create PATH: REASON" is logged.
bool UPDATE_PrepareFetchFile(const char* pszPath);

// What a TFTP or FTP download came to (kNoFile: the file it writes could not
// be made, which is logged).
enum class UPDATE_FetchResult { kDone, kFailed, kTooLarge, kNoFile };

// Runs the download command pszCmd through the shell with a file size limit
// of ullBound bytes (RLIMIT_FSIZE; 0: none): tftp and ftpget have no bound
// of their own, and a server that never stops sending would fill /tmp, the
// device's RAM. kTooLarge when the command failed with pszLocal at the bound.
UPDATE_FetchResult UPDATE_RunBoundedFetch(const char* pszCmd, const char* pszLocal, uint64_t ullBound);

// Up to UPDATE_FETCH_ATTEMPTS runs of the download command, one second
// apart, each into pszLocal made fresh (UPDATE_PrepareFetchFile) and bounded
// as by UPDATE_RunBoundedFetch; stops at the first that succeeds, reaches the
// bound, or finds no file to write into.
UPDATE_FetchResult UPDATE_FetchAttempts(const char* pszCmd, const char* pszLocal, uint64_t ullBound);

// Fills pszCmd (UPDATE_PATH_LEN bytes) with the TFTP or FTP command of the
// transport, every outside text quoted as one shell word; for the cloud
// transport performs the HTTP download instead; for any other transport
// leaves the command empty. Returns 0, the non-zero result of the HTTP
// download, or -1 when the command would not fit its buffer (a cut command
// would run something other than asked, so none is built).
int UPDATE_MakeFetchCmd(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                        const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                        char* pszCmd);

// Fetches the package: up to three attempts of the TFTP or FTP command, or
// the HTTP download; nothing for a local package. 0 or a non-zero failure.
int UPDATE_FetchPackage(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                        const char* pszPassword, const char* pszSrcName, const char* pszUrl);

// Fetches the package and reads its version text (PACK_VERSION_INFO_LEN
// bytes into pszVersion) and its compatible board list (PACK_COMPAT_LIST_LEN
// bytes into pszCompatList); both buffers come cleared. The file read is
// /tmp/Program.bin for TFTP and FTP, the source name for every other
// transport. 0 or a non-zero failure.
int UPDATE_GetPackage(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                      const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                      char* pszVersion, char* pszCompatList);

// UPDATE_GetPackage for a run that writes or verifies: the fetched package
// is taken as the run's one copy (package/pack_copy.h), and the two texts
// are read from that copy.
int UPDATE_GetPackageCopy(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                          const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                          UPDATE_PACK_COPY_S* pstCopy, char* pszVersion, char* pszCompatList);

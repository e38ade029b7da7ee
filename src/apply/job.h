#pragma once
// The records of a package run: the job, which describes the run and its
// current pass, and the link record of one pass.
#include <cstdint>

#include "foundation/para.h"
#include "board/layout.h"
#include "package/pack_format.h"

struct UPDATE_PACK_COPY_S;

struct UPDATE_JOB_S {
    UPDATE_PARA_S* pstPara;                     // the request
    uint32_t ulUpdateType;                      // kinds of the current pass
    const char* pszFileName;                    // name of the pass ("All.bin", "Uboot.bin", ...)
    const char* pszBinFile;                     // path of the package
    const UPDATE_FILE_TABLE_S* pstFileStruct;   // descriptors read from the package header
    uint32_t ulCrcNum;                          // payload CRC number of the version text
    // The run's verified copy of the package (at pszBinFile), which every
    // step reads; null only for a job on a package file as it lies.
    const UPDATE_PACK_COPY_S* pstPackage;
};

constexpr unsigned UPDATE_LINK_PATH_LEN = 513;

struct UPDATE_LINK_S {
    char szLinkFile[UPDATE_LINK_PATH_LEN];  // "<dir>/ln<pass name>"
    char szPackFile[UPDATE_LINK_PATH_LEN];  // "<dir>/Program.bin"
    int32_t bLinked;                        // 1 when this pass created the link
};

// The descriptors of the package's own update tool and customization archive.
// They sit at fixed distances from the web plug-in's slot; a board without a
// web plug-in partition has neither, and reads them as absent rather than
// taking another image (the kernel, on such a board) for the tool.
const UPDATE_FILE_S& UPDATE_ToolFile(const UPDATE_FILE_TABLE_S& stTable);
const UPDATE_FILE_S& UPDATE_OemFile(const UPDATE_FILE_TABLE_S& stTable);

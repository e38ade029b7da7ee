// The process entry of the one executable that carries every applet.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "entry/applets.h"

int UPDATE_ProcessMain(int iArgc, char** ppszArgv) {
#if defined(__GLIBC__)
    // Large I/O buffers are mapped for as long as they live and given back
    // when freed: glibc would otherwise raise its mapping threshold after the
    // first such free and keep later buffers in the heap, so that the
    // process holds the memory of buffers it no longer uses.
    (void)mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    return UPDATE_Main(iArgc, ppszArgv) & 0xFF;
}

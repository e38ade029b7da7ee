#include "entry/run.h"

#include "entry/log.h"
#include "entry/para.h"

int UPDATE_RunUpdate(UPDATE_PARA_S* /*pstPara*/) {
    // The update run itself is not part of this build yet: say so and fail,
    // never report a success that did nothing.
    UPDATE_LOG("update run is not available in this build\n");
    UPDATE_CloseLog();
    return -1;
}

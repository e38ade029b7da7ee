#include "apply/direct.h"

#include "entry/log.h"

int UPDATE_UpdateDirect(UPDATE_PARA_S* /*pstPara*/) {
    UPDATE_LOG("direct single-image update is not available in this build\n");
    return -1;
}

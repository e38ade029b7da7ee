#pragma once
#include <string>
#include <vector>

struct UPDATE_PARA_S;

// Runs a command line that this tool cannot parse through the update tool
// that the package carries. The words this tool did not recognise
// (extraWords, as the parser kept them) reach that tool each as one word. A
// debug request that this device refuses is refused here as on the direct
// road, before anything is fetched or started.
int UPDATE_HandOver(UPDATE_PARA_S* pstPara, const std::vector<std::string>& extraWords);

#pragma once
struct UPDATE_PARA_S;

// Runs a command line that this tool cannot parse through the update tool
// that the package carries.
int UPDATE_HandOver(UPDATE_PARA_S* pstPara, const char* pszExtraArgs);

#pragma once
struct UPDATE_PARA_S;

// Carries out the update of a parsed request, watches it, reports and reboots.
int UPDATE_RunUpdate(UPDATE_PARA_S* pstPara);

#pragma once
struct UPDATE_PARA_S;

// Debug mode: fetches one bare image by TFTP or FTP and writes it whole into
// its partition.
int UPDATE_UpdateDirect(UPDATE_PARA_S* pstPara);

// The debug mode writes bare images that nobody signed: a device that trusts
// keys (or whose trust directory refuses everything, or that requires
// signatures) refuses it. 0 when it may run, else UPDATE_SIGN_REFUSED after
// the reason is logged.
int UPDATE_CheckDebugAllowed();

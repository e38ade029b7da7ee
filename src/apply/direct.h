#pragma once
struct UPDATE_PARA_S;

// Debug mode: fetches one bare image by TFTP or FTP and writes it whole into
// its partition.
int UPDATE_UpdateDirect(UPDATE_PARA_S* pstPara);

#pragma once
// The flash applets carried by the tool's executable.

int APPLET_FlashcpMain(int iArgc, char** ppszArgv);
int APPLET_FlashEraseallMain(int iArgc, char** ppszArgv);

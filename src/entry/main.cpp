// Process entry of the one executable that carries every applet.
#include "entry/applets.h"

int main(int argc, char** argv) { return UPDATE_ProcessMain(argc, argv); }

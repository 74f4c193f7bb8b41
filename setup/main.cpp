// Setup: installs the tools, or stages an upgrade of installed tools.
#include "setup/setup_flow.h"

int main(int argc, char **argv) { return SetupMain(argc, argv); }

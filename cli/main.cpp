// zintaro-cli: reverses animated GIFs from the command line with the window's engine.
#include <string>
#include <vector>

#include "CliMain.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
    const int status = cli::Main(std::vector<std::string>(argv + 1, argv + argc));
    // Everything is cleaned up by now; a run stopped by a signal ends by it.
    cli::RaiseStopSignal();
    return status;
}

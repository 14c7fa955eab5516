// zintaro-cli: reverses animated GIFs from the command line with the window's engine.
#include "CliMain.h"
#include "StopSignals.h"
#include "imaging/files/PlatformConsole.h"

int main(int argc, char** argv) {
    imaging::PrepareStandardStreams();
    const int status = cli::Main(imaging::ProgramArguments(argc, argv));
    // Everything is cleaned up by now; a run stopped by a signal ends by it.
    cli::RaiseStopSignal();
    return status;
}

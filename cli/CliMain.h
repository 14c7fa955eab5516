// zintaro-cli from its arguments to its exit status.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Runs the program on the arguments after its name and returns the exit
// status (0 every file done, 1 any failed, 2 usage error). Everything it made
// is cleaned up on return; when a signal stopped the run, main raises it
// again afterwards (RaiseStopSignal).
int Main(const std::vector<std::string>& args);

}  // namespace cli

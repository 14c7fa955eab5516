// Named moments of a run (a frame written, the output half written, the output
// named) where a test can stop or kill the process to prove that no moment
// loses anything. Nothing happens at them unless a test installs a handler.
#pragma once

namespace imaging {

using TestPointHandler = void (*)(const char* name);

// Installs handler (null: none) and returns the one it replaces.
TestPointHandler SetTestPointHandler(TestPointHandler handler);

// Calls the installed handler with name.
void TestPoint(const char* name);

}  // namespace imaging

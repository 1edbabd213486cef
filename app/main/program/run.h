// Start-up of the desktop application.
#pragma once

namespace quillery::program {

// Builds the application context on its own 8 MiB-stack thread (exit code 101
// when that fails), registers the commands, then creates the window and runs
// the shell until the window is closed. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace quillery::program

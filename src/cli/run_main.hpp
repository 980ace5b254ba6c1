#pragma once
// The process entry: credential-helper personality, one parse, one dispatch, one exit status.

namespace kelto {

// Runs the program for `argc`/`argv` and ends the process; never returns.
[[noreturn]] void run_main(int argc, char** argv);

} // namespace kelto

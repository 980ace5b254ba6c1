#pragma once
// The process entry: credential-helper personality, one parse, one dispatch, one exit status.

#include <optional>
#include <string_view>

namespace kelto {

// The stem of the file named by the path `arg0`: its last component without the last extension
// (a leading dot is no extension). Nothing when the path names no file ("", "/", ".", "a/..").
std::optional<std::string_view> file_stem(std::string_view arg0);

// Runs the program for `argc`/`argv` and ends the process; never returns.
[[noreturn]] void run_main(int argc, char** argv);

} // namespace kelto

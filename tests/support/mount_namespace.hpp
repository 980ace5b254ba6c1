#pragma once
// Root may write anywhere a permission would stop anyone else, so tests make a failing file system
// with mounts instead: on a thread of its own, in a private mount namespace that goes away with
// the thread. The mounts it makes, and the processes it starts, are seen by nobody else.

#include <filesystem>
#include <functional>
#include <string>

namespace kelto::test {

// Mounts need root. A test that makes them asks this first and returns at once when it gives
// false: for a user without root it has then run the test in a copy of the test program that is
// root of a private user namespace (see `runs_in_namespace_copy`). True where the body goes on: as
// root, or in that copy.
bool runs_as_root_for_mounts();

// Runs `body` on a new thread in a private mount namespace, with its own working directory, and
// waits for it; what `body` throws is thrown here. Gives why when this machine cannot make the
// namespace (then `body` does not run), else an empty string.
std::string in_private_mount_namespace(const std::function<void()>& body);

// Within `in_private_mount_namespace`: makes `dir` read-only by binding it onto itself; throws
// when the mount fails.
void bind_read_only(const std::filesystem::path& dir);

} // namespace kelto::test

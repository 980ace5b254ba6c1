#pragma once
// Root may write anywhere a permission would stop anyone else, so tests make a failing file system
// with mounts instead: on a thread of its own, in a private mount namespace that goes away with
// the thread. The mounts it makes, and the processes it starts, are seen by nobody else.

#include <filesystem>
#include <functional>
#include <string>

namespace kelto::test {

// Runs `body` on a new thread in a private mount namespace, with its own working directory, and
// waits for it; what `body` throws is thrown here. Gives why when this machine cannot make the
// namespace (then `body` does not run), else an empty string.
std::string in_private_mount_namespace(const std::function<void()>& body);

// Within `in_private_mount_namespace`: makes `dir` read-only by binding it onto itself; throws
// when the mount fails.
void bind_read_only(const std::filesystem::path& dir);

} // namespace kelto::test

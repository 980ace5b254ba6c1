#pragma once
// Some tests need what only namespaces of their own give: a fixed port nobody else holds, or mounts
// that nobody else sees. Such a test runs again in a copy of the test program started under
// unshare(1), which a user without root can do through a private user namespace in which they are
// root. Everything the copy starts lives in its namespaces too.

#include <string>
#include <string_view>
#include <vector>

namespace kelto::test {

// Gives true in the copy: the test runs its body there. Outside it, runs the current test again
// under `unshare FLAGS...` and gives false, and the test returns at once: the copy's failure is
// recorded with its output, its skip is the test's skip, and where this machine cannot make the
// namespaces the test skips with why (`need` says what the test needs them for).
bool runs_in_namespace_copy(const std::vector<std::string>& flags, std::string_view need);

} // namespace kelto::test

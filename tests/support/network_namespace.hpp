#pragma once
// A test that needs a fixed port, such as HTTPS's 443, cannot count on it on a shared machine:
// below 1024 only root may bind, and another program may already hold it. Such a test runs again
// in a private network namespace of its own (with a private user namespace for a user without
// root, where binding a low port is allowed), whose only interface is its own loopback. Everything
// the copy starts lives there too, so the port is the test's alone.

namespace kelto::test {

// Gives true in the copy in the private namespace, with its loopback interface up: the test runs
// its body there. Outside, runs the current test in that copy and gives false (see
// `runs_in_namespace_copy`): the test returns at once.
bool runs_in_private_network();

} // namespace kelto::test

#pragma once
// A test that needs a fixed port, such as HTTPS's 443, cannot count on it on a shared machine:
// below 1024 only root may bind, and another program may already hold it. Such a test runs again
// in a private network namespace of its own (with a private user namespace for a user without
// root, where binding a low port is allowed), whose only interface is its own loopback. Everything
// the copy starts lives there too, so the port is the test's alone.

#include <string>

namespace kelto::test {

struct PrivateNetwork {
  // This process is the copy in the private namespace: the test runs its body here.
  bool inside = false;
  // Outside: why the namespace could not be made, in which case the test skips with it.
  std::string unavailable;
  // Outside: how the copy ended (0 when the test passed there) and what it printed.
  int status = -1;
  std::string output;
};

// Inside the copy: brings up its loopback interface and says so. Outside: runs the current test
// again in a private network namespace and gives how it ended.
PrivateNetwork in_private_network();

} // namespace kelto::test

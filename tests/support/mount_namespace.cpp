#include "mount_namespace.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include "namespace_copy.hpp"

namespace kelto::test {

bool runs_as_root_for_mounts() {
  // A thread cannot enter a user namespace of its own, so a user without root gets one for a copy
  // of the whole test; the mount namespace is still made per thread there.
  return ::geteuid() == 0 || runs_in_namespace_copy({"--user", "--map-root-user", "--mount"},
                                                    "a test that makes mounts");
}

std::string in_private_mount_namespace(const std::function<void()>& body) {
  std::string unavailable;
  std::exception_ptr failure;
  std::thread thread([&] {
    // A mount namespace is per thread, and unsharing it gives the thread its own working
    // directory too, so neither reaches the rest of the test program.
    if (::unshare(CLONE_NEWNS) != 0) {
      unavailable = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    // Mounts made here must not propagate back to the namespace the thread came from.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return unavailable;
}

void bind_read_only(const std::filesystem::path& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    throw std::runtime_error("cannot bind " + dir.string() + " read-only: " + std::strerror(errno));
  }
}

} // namespace kelto::test

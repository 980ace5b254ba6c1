#include "mount_namespace.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace kelto::test {

std::string in_private_mount_namespace(const std::function<void()>& body) {
  std::string unavailable;
  std::exception_ptr failure;
  std::thread thread([&] {
    // A mount namespace is per thread, and unsharing it gives the thread its own working
    // directory too, so neither reaches the rest of the test program.
    if (::unshare(CLONE_NEWNS) != 0) {
      // A thread cannot enter a user namespace of its own, so without root there is none to be had.
      const char* why = std::strerror(errno);
      unavailable = ::geteuid() == 0 ? "cannot make a mount namespace: "
                                     : "needs root, to make a mount namespace: ";
      unavailable += why;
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

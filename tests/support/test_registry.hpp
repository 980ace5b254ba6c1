#pragma once
// A real OCI registry (Debian's docker-registry) for one test on 127.0.0.1: by default serving TLS
// with a certificate from a CA made for the test, optionally asking for one user's password;
// stopped with SIGTERM when it goes away.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "process.hpp"

namespace kelto::test {

struct TestRegistryOptions {
  bool tls = true;      // plain HTTP when false
  std::string user;     // when not empty, the only user the registry lets in (htpasswd, bcrypt)
  std::string password; // that user's password
  int port = 0;         // 0: a free one
  // When not empty, the address the registry gives for itself in the URLs it answers with
  // (upload locations); otherwise it repeats the Host of each request.
  std::string own_url;
};

class TestRegistry {
public:
  // Makes the CA and the server certificate when `options` ask for TLS, starts the registry and
  // waits until its own process listens on the port; throws when it cannot.
  explicit TestRegistry(const TestRegistryOptions& options = {});
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "127.0.0.1:PORT".
  std::string host() const;
  // The test CA as PEM, for SSL_CERT_FILE (with TLS only).
  std::filesystem::path ca_file() const { return dir_.path() / "certs" / "ca.crt"; }
  // A directory holding only the test CA, for skopeo's --cert-dir.
  std::filesystem::path cert_dir() const { return dir_.path() / "certs"; }
  // What the registry wrote on its standard streams so far.
  std::string log() const;

private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace kelto::test

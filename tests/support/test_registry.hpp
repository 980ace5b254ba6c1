#pragma once
// A real OCI registry (Debian's docker-registry) for one test: serving TLS on 127.0.0.1 with a
// certificate from a CA made for the test, stopped with SIGTERM when it goes away.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "process.hpp"

namespace kelto::test {

class TestRegistry {
public:
  // Makes the CA and the server certificate, starts the registry and waits until it accepts
  // connections; throws when it cannot.
  TestRegistry();
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "127.0.0.1:PORT".
  std::string host() const;
  // The test CA as PEM, for SSL_CERT_FILE.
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

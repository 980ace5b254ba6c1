#pragma once
// TLS for tests: a certificate authority made for one test (with the openssl command) and an
// HTTPS server on 127.0.0.1 presenting a certificate that authority issued.

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "process.hpp"

namespace kelto::test {

class TestCa {
public:
  struct Issued {
    std::filesystem::path cert; // PEM
    std::filesystem::path key;  // PEM, unencrypted
  };

  // Makes a fresh root key and self-signed root certificate.
  TestCa();

  // The root certificate, a file to name in SSL_CERT_FILE.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // The root's own certificate and key, for a server that presents a self-signed certificate.
  Issued self_signed() const { return {ca_file(), dir_.path() / "ca.key"}; }

  // A server certificate for `subject_alt_name` ("IP:127.0.0.1", "DNS:other.example").
  Issued issue(const std::string& subject_alt_name) const;

private:
  TempDir dir_;
};

// Register routes on `server()` before `start()`; the destructor stops the server.
class TlsServer {
public:
  explicit TlsServer(const TestCa::Issued& identity);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return server_; }
  // Binds an ephemeral port on 127.0.0.1 and serves on a thread until destruction.
  void start();
  // The port start() bound.
  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  std::string url() const;

private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

} // namespace kelto::test

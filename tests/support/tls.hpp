#pragma once
// TLS for tests: a certificate authority made for one test (with the openssl command), an HTTPS
// server on 127.0.0.1 presenting a certificate that authority issued, and a TLS terminator in
// front of a plain loopback server.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "loopback_listener.hpp"
#include "platform/transport_rules.hpp"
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

  // The kind of key a server certificate holds.
  enum class Key {
    ec_p256,
    rsa_1024, // too weak: a client must refuse it
  };

  // The root's own certificate and key, for a server that presents a self-signed certificate.
  Issued self_signed() const { return {ca_file(), dir_.path() / "ca.key"}; }

  // What a certificate may be used for.
  enum class Purpose {
    server,
    client_only, // a client must not take it from a server
  };

  // A server certificate for `subject_alt_name` ("IP:127.0.0.1", "DNS:other.example").
  Issued issue(const std::string& subject_alt_name, Key key = Key::ec_p256,
               Purpose purpose = Purpose::server) const;

private:
  TempDir dir_;
};

// The roots of a run that names no file, for a request whose TLS does not matter (plain HTTP).
inline TrustedRoots compiled_in_roots() {
  return TrustedRoots(std::nullopt);
}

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

// A TLS terminator on 127.0.0.1, as a load balancer in front of the platform: it accepts TLS with
// `identity` (of any key strength) and relays the plain bytes both ways to `target_port` on
// 127.0.0.1, each chunk read from the target written in one go. When the target closes, it ends the
// client's TCP connection without closing TLS first.
class TlsTerminator {
public:
  TlsTerminator(const TestCa::Issued& identity, int target_port);
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  int port() const { return listener_.port(); }
  // "https://127.0.0.1:PORT".
  std::string url() const;

private:
  void serve(int client_fd);

  struct ContextFree {
    void operator()(SSL_CTX* context) const;
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  int target_port_;
  // Last, so that it stops and joins its workers before the members they read go away.
  LoopbackListener listener_;
};

} // namespace kelto::test

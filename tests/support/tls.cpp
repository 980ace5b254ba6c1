/*
 * Builds TLS fixtures for tests by running the openssl command and the OpenSSL library. TestCa
 * makes a throwaway root in its temporary directory when constructed, and issue() signs leaf
 * certificates with that root's ca.pem and ca.key. TlsServer wraps an httplib HTTPS server: routes
 * are registered, start() binds and serves on a thread, and the destructor stops and joins it.
 * TlsTerminator gets each accepted loopback connection from its listener in serve(), completes the
 * TLS handshake, and relays plain bytes to and from a target port until either side ends or the
 * listener stops.
 */
#include "tls.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {
namespace {

// Runs /usr/bin/openssl in `dir` with PATH narrowed to the system directories; a nonzero exit
// throws with the first argument and the tool's stderr, so `args` must not be empty.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult run = run_process({.argv = argv, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = dir});
  if (run.status != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + run.err);
  }
}

} // namespace

// The root is an unencrypted P-256 key (-nodes) with a certificate valid for two days, marked as a
// CA that may sign certificates and CRLs.
TestCa::TestCa() {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelto test root",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          dir_.path());
}

// The serial is static, so it is shared by every TestCa and every thread; the first call in a
// process writes server1.ext, server1.key, server1.csr and server1.pem, the next uses server2, and
// names never collide.
TestCa::Issued TestCa::issue(const std::string& subject_alt_name, Key key, Purpose purpose) const {
  static std::atomic<int> serial{0};
  const std::string name = "server" + std::to_string(++serial);
  // The extension file makes the leaf a non-CA with the given SAN; Purpose::client_only gives it
  // clientAuth as its only extended key usage, so it is not valid for a server.
  write_file(dir_.path() / (name + ".ext"),
             "subjectAltName=" + subject_alt_name +
                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" +
                 (purpose == Purpose::server ? "serverAuth" : "clientAuth") + "\n");
  std::vector<std::string> request = {"req", "-newkey"};
  // rsa_1024 asks for a 1024-bit RSA key; every other Key value yields a P-256 EC key.
  if (key == Key::rsa_1024) {
    request.insert(request.end(), {"rsa:1024"});
  } else {
    request.insert(request.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  }
  request.insert(request.end(), {"-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                                 "/CN=kelto test server"});
  openssl(request, dir_.path());
  // Signs the request with the root; -CAcreateserial creates the root's serial file on first use,
  // so later calls in the same directory reuse it.
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
          dir_.path());
  return {dir_.path() / (name + ".pem"), dir_.path() / (name + ".key")};
}

// httplib loads the certificate and key here; an unreadable pair leaves the server invalid, which
// is turned into an exception.
TlsServer::TlsServer(const TestCa::Issued& identity)
    : server_(identity.cert.c_str(), identity.key.c_str()) {
  if (!server_.is_valid()) {
    throw std::runtime_error("TLS server: unusable certificate or key");
  }
}

// The thread is joinable only if start() ran; waiting for is_running means stop() goes to a loop
// that is already listening before the join.
TlsServer::~TlsServer() {
  if (thread_.joinable()) {
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
    server_.stop();
    thread_.join();
  }
}

void TlsServer::start() {
  // bind_to_any_port picks an ephemeral port; a value of zero or below means the bind failed.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("could not bind the TLS server");
  }
  // start() returns only once the loop runs, so a request made right after it finds the server
  // listening.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) {
    std::this_thread::yield();
  }
}

std::string TlsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// listener_ is built last and hands every accepted connection to serve(); the security level of 0
// set below lets the library present weak keys such as rsa_1024.
TlsTerminator::TlsTerminator(const TestCa::Issued& identity, int target_port)
    : context_(SSL_CTX_new(TLS_server_method())), target_port_(target_port),
      listener_([this](int fd) { serve(fd); }, "TLS terminator") {
  // The terminator stands for a server that offers what a client must refuse; its own library
  // must not refuse first.
  SSL_CTX_set_security_level(context_.get(), 0);
  // If either file fails, the exception destroys the members already built, so the context is
  // freed.
  if (SSL_CTX_use_certificate_chain_file(context_.get(), identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_.get(), identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS terminator: unusable certificate or key");
  }
}

void TlsTerminator::ContextFree::operator()(SSL_CTX* context) const {
  SSL_CTX_free(context);
}

std::string TlsTerminator::url() const {
  return "https://127.0.0.1:" + std::to_string(listener_.port());
}

void TlsTerminator::serve(int client_fd) {
  SSL* ssl = SSL_new(context_.get());
  SSL_set_fd(ssl, client_fd);
  // A failed socket() gives -1, which keeps `open` false and is skipped by the close at the end.
  const int target_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  // Short-circuit order: no socket test or connect is tried unless the TLS handshake succeeded.
  bool open = SSL_accept(ssl) == 1 && target_fd >= 0 &&
              ::connect(target_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  char buffer[65536];
  while (open && !listener_.stopping()) {
    pollfd ready[2] = {{client_fd, POLLIN, 0}, {target_fd, POLLIN, 0}};
    // Bytes already decrypted inside the SSL object do not show up in poll, so poll is skipped
    // while SSL_pending reports some; then both revents stay 0 and the client branch below runs on
    // SSL_pending alone. The 50 ms timeout lets the loop recheck stopping().
    if (SSL_pending(ssl) == 0 && ::poll(ready, 2, 50) <= 0) {
      continue;
    }
    // Each recv chunk of up to 64 KiB is passed to one SSL_write; recv returning 0 (target closed)
    // or any short write ends the relay.
    if (ready[1].revents != 0) {
      const ssize_t got = ::recv(target_fd, buffer, sizeof buffer, 0);
      open = got > 0 && SSL_write(ssl, buffer, static_cast<int>(got)) == got;
    }
    // Client data is read only while the connection is still open after the target branch; a
    // failed read or partial send ends the relay.
    if (open && (ready[0].revents != 0 || SSL_pending(ssl) > 0)) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      open =
          got > 0 && ::send(target_fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
    }
  }
  // As a load balancer that lost its backend: TCP ends, with no TLS close before it.
  ::shutdown(client_fd, SHUT_RDWR);
  // SSL_free runs after the TCP shutdown and without SSL_shutdown, so no TLS close is sent.
  SSL_free(ssl);
  if (target_fd >= 0) {
    ::close(target_fd);
  }
}

} // namespace kelto::test

#include "tls.hpp"

#include <atomic>
#include <stdexcept>

namespace kelto::test {
namespace {

void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult run = run_process({.argv = argv, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = dir});
  if (run.status != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + run.err);
  }
}

} // namespace

TestCa::TestCa() {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelto test root",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          dir_.path());
}

TestCa::Issued TestCa::issue(const std::string& subject_alt_name) const {
  static std::atomic<int> serial{0};
  const std::string name = "server" + std::to_string(++serial);
  write_file(dir_.path() / (name + ".ext"), "subjectAltName=" + subject_alt_name +
                                                "\nbasicConstraints=CA:FALSE\n"
                                                "extendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           name + ".key", "-out", name + ".csr", "-subj", "/CN=kelto test server"},
          dir_.path());
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
          dir_.path());
  return {dir_.path() / (name + ".pem"), dir_.path() / (name + ".key")};
}

TlsServer::TlsServer(const TestCa::Issued& identity)
    : server_(identity.cert.c_str(), identity.key.c_str()) {
  if (!server_.is_valid()) {
    throw std::runtime_error("TLS server: unusable certificate or key");
  }
}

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
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("could not bind the TLS server");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) {
    std::this_thread::yield();
  }
}

std::string TlsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

} // namespace kelto::test

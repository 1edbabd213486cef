// Real servers and child processes on 127.0.0.1 for tests that exercise
// outbound HTTP: an httplib server (plain or TLS) on a free port, a throwaway
// certificate authority made with the openssl command, child processes that
// are always stopped, and small socket helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/error/error.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::testing {

// A server listening on 127.0.0.1 at a port chosen by the kernel. Register
// handlers through routes() before start(); the destructor stops it.
class HttpServer {
 public:
  HttpServer();
  // A TLS server presenting the certificate chain in `cert_pem`.
  HttpServer(const std::string& cert_pem, const std::string& key_pem);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& routes() { return *server_; }
  [[nodiscard]] Status start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string url(std::string_view path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A CA certificate and a server certificate for 127.0.0.1 and localhost that
// it signed, written as PEM files into a folder.
struct TestCertificates {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
[[nodiscard]] Result<TestCertificates> make_test_certificates(const std::filesystem::path& dir);

// A child process started with posix_spawnp; the destructor sends SIGTERM,
// then SIGKILL after a grace period, and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  [[nodiscard]] static Result<ChildProcess> spawn(const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on at the moment of the call.
int free_loopback_port();
// Polls until a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// A listening socket that never accepts: connections complete but no byte
// ever comes back, for time-out tests.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A minimal SOCKS5 proxy (no authentication, CONNECT only) that records how
// each client named its target: as an IPv4 address or as a host name. Host
// names it knows (see allow_host) are connected to on 127.0.0.1; any other
// name is refused, so a name that only the proxy can resolve proves the
// request went through it.
class Socks5Proxy {
 public:
  struct Seen {
    bool by_name = false;  // ATYP 3 (a domain name) rather than an address
    std::string host;
    int port = 0;
  };

  Socks5Proxy() = default;
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  void allow_host(std::string name);
  [[nodiscard]] Status start();
  void stop();
  int port() const { return port_; }
  std::vector<Seen> seen() const;

 private:
  void serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
};

// A fresh temporary folder, removed with its content by the destructor: the
// shared ScopedTempDir, seen as a path.
class TempDir {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  ScopedTempDir dir_{"quillery-test"};
  std::filesystem::path path_ = dir_.dir();
};

}  // namespace quillery::testing

#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace quillery::testing {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

// Both arguments are paths of PEM files, not PEM text, so the files must exist by now. A bad pair
// shows up only in start(), through is_valid().
HttpServer::HttpServer(const std::string& cert_pem, const std::string& key_pem)
    : server_(std::make_unique<httplib::SSLServer>(cert_pem.c_str(), key_pem.c_str())), tls_(true) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::start() {
  if (!server_->is_valid()) return make_error("test server could not be set up");
  // A client on a loaded machine can take seconds between its connect and
  // its first byte (the TLS hello): the server waits for it generously
  // rather than closing the connection under it.
  server_->set_read_timeout(scaled(std::chrono::seconds(30)));
  server_->set_write_timeout(scaled(std::chrono::seconds(30)));
  // Binding happens before the thread starts, so port_ and url() are already settled when start()
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return make_error("test server could not bind to 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs, so wait for it.
  if (!eventually([&] { return server_->is_running(); }, scaled(std::chrono::seconds(20)))) {
    return make_error("test server did not start");
  }
  return {};
}

// Once joined, the thread is no longer joinable, so a second call, such as the destructor's after
// an explicit stop(), does nothing.
void HttpServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

namespace {

// Runs a command to its end with its output discarded. The argument pointers borrow from argv,
// which outlives the spawn call.
Status run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return make_error(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure just as a non-zero exit status does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error(fmt::format("{} failed", fmt::join(argv, " ")));
  }
  return {};
}

}  // namespace

// The steps depend on each other: the self-signed CA comes first, then the server's key and
// signing request, and last the CA's signature over that request. The first failing step ends the
// function, leaving the files written so far in the folder.
Result<TestCertificates> make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  TestCertificates certs{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
  const std::string ca_key = d + "/ca.key", csr = d + "/server.csr", ext = d + "/server.ext";
  {
    // The extensions go in through a file at signing time, because openssl x509 -req does not take
    // them from the request by default. Clients that connect by address need the IP entry in
    // subjectAltName to accept the certificate.
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (f == nullptr) return make_error("write server.ext");
    std::fputs(
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n",
        f);
    std::fclose(f);
  }
  // With -nodes the key is stored unencrypted, so openssl never stops to ask for a passphrase.
  RETURN_IF_ERROR(run_quiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             ca_key, "-out", certs.ca_cert, "-days", "2", "-subj",
                             "/CN=Quillery Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  RETURN_IF_ERROR(run_quiet({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             certs.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}));
  RETURN_IF_ERROR(run_quiet({"openssl", "x509", "-req", "-in", csr, "-CA", certs.ca_cert, "-CAkey",
                             ca_key, "-CAcreateserial", "-out", certs.server_cert, "-days", "2",
                             "-extfile", ext}));
  return certs;
}

ChildProcess::~ChildProcess() { stop(); }

// A pid of -1 means "owns no child"; resetting the source keeps two objects from stopping the same
// process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, otherwise it would keep running with nobody left to
    // reap it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildProcess child;
  int rc = posix_spawnp(&child.pid_, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    // After a failed spawn the pid has no defined value, and the destructor must not signal it.
    child.pid_ = -1;
    return make_error(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  return child;
}

// Asking also reaps: when the child has ended, waitpid returns its pid and pid_ becomes -1, so a
// later stop() cannot signal a number the kernel has since reused.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The grace period is 50 polls of 20 ms, about one second.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20 * 1000);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Returns 0 on failure. The socket is closed before returning so that the caller's own server can
// bind the port.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt needs a new socket, since one whose connect failed cannot be portably reused.
    // With a limit of zero no attempt is made.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    usleep(20 * 1000);
  }
  return false;
}

// The kernel completes handshakes for connections in the backlog without an accept call. On
// failure nothing is reported except that port_ stays 0.
SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

Socks5Proxy::~Socks5Proxy() { stop(); }

void Socks5Proxy::allow_host(std::string name) {
  std::lock_guard lock(mutex_);
  hosts_.push_back(std::move(name));
}

std::vector<Socks5Proxy::Seen> Socks5Proxy::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

Status Socks5Proxy::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return make_error("socks5 test proxy could not listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms time-out lets the loop notice stopping_ even when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  });
  return {};
}

// The acceptor is joined first, so no worker can be added afterwards. The workers are then joined
// without the mutex, because serve() takes it and would otherwise deadlock. stopping_ is never
// reset, so a stopped proxy cannot be started again.
void Socks5Proxy::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

namespace {

// Reads exactly n bytes, giving up when the proxy stops or after 5 seconds.
bool read_exact(int fd, unsigned char* buf, std::size_t n, const std::atomic<bool>& stopping) {
  std::size_t got = 0;
  // Only idle polls count, 100 of 50 ms in total, and arriving data does not reset the count. For
  // n = 0 the result is true without reading.
  for (int waited = 0; got < n && !stopping && waited < 100;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      ++waited;
      continue;
    }
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return got == n;
}

bool write_all(int fd, const unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

void Socks5Proxy::serve(int client) {
  // Large enough for the longest handshake part: a greeting of 2 + 255 = 257 bytes.
  unsigned char buf[512];
  int upstream = -1;
  auto finish = [&] {
    if (upstream >= 0) close(upstream);
    close(client);
  };
  // Greeting: version, method count, methods; answer "no authentication".
  if (!read_exact(client, buf, 2, stopping_) || buf[0] != 5 ||
      !read_exact(client, buf + 2, buf[1], stopping_)) {
    return finish();
  }
  const unsigned char no_auth[] = {5, 0};
  if (!write_all(client, no_auth, 2)) return finish();
  // Request: version, CONNECT, reserved, address type, address, port.
  if (!read_exact(client, buf, 4, stopping_) || buf[0] != 5 || buf[1] != 1) return finish();
  Seen seen;
  if (buf[3] == 1) {
    if (!read_exact(client, buf, 4, stopping_)) return finish();
    seen.host = fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  } else if (buf[3] == 3) {
    seen.by_name = true;
    if (!read_exact(client, buf, 1, stopping_)) return finish();
    std::size_t n = buf[0];
    if (!read_exact(client, buf, n, stopping_)) return finish();
    seen.host.assign(reinterpret_cast<char*>(buf), n);
  } else {
    return finish();
  }
  if (!read_exact(client, buf, 2, stopping_)) return finish();
  // The port arrives high byte first: bytes 1 and 187 give 256 + 187 = 443.
  seen.port = buf[0] * 256 + buf[1];
  bool allowed = !seen.by_name;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the decision, so refused targets appear in seen() too.
    seen_.push_back(seen);
    for (const auto& h : hosts_) allowed = allowed || h == seen.host;
  }
  if (allowed && (seen.by_name || seen.host == "127.0.0.1")) {
    upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(seen.port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      // The -1 selects the failure reply below and keeps finish() from closing the descriptor
      // twice.
      upstream = -1;
    }
  }
  const unsigned char reply_ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  // Code 4, "host unreachable", answers refused targets and failed connects alike.
  const unsigned char reply_fail[] = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
  if (upstream < 0) {
    (void)write_all(client, reply_fail, sizeof reply_fail);
    return finish();
  }
  if (!write_all(client, reply_ok, sizeof reply_ok)) return finish();
  // Relay both ways until either side closes or the proxy stops.
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      // Data read from one side goes to the other, index 1 - i. End of stream or an error on
      // either side ends both directions.
      done = r <= 0 || !write_all(p[1 - i].fd, buf, static_cast<std::size_t>(r));
    }
    if (done) break;
  }
  finish();
}

}  // namespace quillery::testing

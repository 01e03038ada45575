// SPDX-License-Identifier: MIT
// A hostile NTS-KE server on loopback for tests and goal programs: TLS 1.3 with ALPN
// ntske/1 and a self-signed certificate for IP 127.0.0.1 (written to a CA file the
// client trusts), that reads the request and then answers a well-formed response one
// byte at a time, `drip` apart, so that no single read times out. Each connection
// has a thread of its own; all are joined when the server is destroyed. ServerProcess
// runs one in a child process.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netclock::test {

class SlowKeServer {
 public:
  // caPath: where the certificate is written, for the client's trust anchors.
  SlowKeServer(std::string caPath, std::chrono::milliseconds drip)
      : caPath_(std::move(caPath)), drip_(drip) {
    // A write to a client that went away must end its connection, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (!makeContext()) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~SlowKeServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  SlowKeServer(const SlowKeServer&) = delete;
  SlowKeServer& operator=(const SlowKeServer&) = delete;

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& caPath() const { return caPath_; }
  // Connections whose request was read, and those still being answered.
  int requests() const { return requests_.load(); }
  int open() const { return open_.load(); }

 private:
  // Next Protocol {NTPv4}, AEAD {15}, eight 100-byte cookies, End of Message.
  static std::vector<unsigned char> response() {
    std::vector<unsigned char> out = {0x80, 0x01, 0, 2, 0, 0, 0x80, 0x04, 0, 2, 0, 15};
    for (int i = 0; i < 8; ++i) {
      const unsigned char header[] = {0, 5, 0, 100};
      out.insert(out.end(), header, header + 4);
      out.insert(out.end(), 100, static_cast<unsigned char>(i));
    }
    const unsigned char end[] = {0x80, 0, 0, 0};
    out.insert(out.end(), end, end + 4);
    return out;
  }

  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
                        const unsigned char* in, unsigned inLength, void*) {
    static const unsigned char kNtske[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, kNtske, sizeof kNtske, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  bool makeContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool made = key != nullptr && cert != nullptr;
    if (made) {
      X509_set_version(cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
      X509_set_pubkey(cert, key);
      X509_NAME* name = X509_get_subject_name(cert);
      const auto* common = reinterpret_cast<const unsigned char*>("slow KE server");
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common, -1, -1, 0);
      X509_set_issuer_name(cert, name);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
      for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                       std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        made = made && extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
        X509_EXTENSION_free(extension);
      }
      made = made && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (made) {
      FILE* file = std::fopen(caPath_.c_str(), "w");
      made = file != nullptr && PEM_write_X509(file, cert) == 1;
      if (file != nullptr) std::fclose(file);
    }
    if (made) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      made = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
             SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
      if (made) SSL_CTX_set_alpn_select_cb(ctx_, &selectAlpn, nullptr);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return made;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Blocking I/O with a receive and send time-out, so that a client that went away
  // ends the connection's thread.
  void serve(int fd) {
    ++open_;
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    unsigned char request[64];
    std::size_t got = 0;
    if (SSL_accept(ssl) == 1 && SSL_read_ex(ssl, request, sizeof request, &got) == 1) {
      ++requests_;
      for (const unsigned char byte : response()) {
        if (stopping_) break;
        std::this_thread::sleep_for(drip_);
        std::size_t written = 0;
        if (SSL_write_ex(ssl, &byte, 1, &written) != 1) break;
      }
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    --open_;
  }

  const std::string caPath_;
  const std::chrono::milliseconds drip_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// A SlowKeServer in a child process of its own, so that its threads are not the
// caller's (they are neither counted nor forked with it); its port comes back
// through a pipe. The process is killed when this is destroyed.
class ServerProcess {
 public:
  explicit ServerProcess(std::chrono::milliseconds drip = std::chrono::milliseconds(50)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    ca_ = "/tmp/netclock-ke-server-" + std::to_string(::getpid()) + ".pem";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      SlowKeServer server(ca_, drip);
      const std::uint16_t port = server.ready() ? server.port() : 0;
      if (::write(ends[1], &port, sizeof port) != sizeof port) _exit(1);
      ::close(ends[1]);
      // Serves until the parent ends it.
      for (;;) ::pause();
    }
    ::close(ends[1]);
    if (pid_ < 0 || ::read(ends[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ends[0]);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(ca_.c_str());
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ca() const { return ca_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_;
};

}  // namespace netclock::test

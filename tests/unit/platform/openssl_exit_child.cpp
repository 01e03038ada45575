// SPDX-License-Identifier: MIT
// A process that makes the TLS connector and exits, for openssl_exit_test.cpp: its
// exit status says whether OpenSSL could still be used after every exit handler.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/openssl_tls.h"
#include "platform/linux/system.h"

namespace {

constexpr int kTornDown = 3;
constexpr int kNotStarted = 4;

// Registered before OpenSSL's first initialisation, so it runs after any exit handler
// that the initialisation registers. OpenSSL cannot start again once it has cleaned up.
void checkOpenSsl() {
  _exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : kTornDown);
}

}  // namespace

int main() {
  std::atexit(&checkOpenSsl);
  netclock::platform::OpenSslTlsConnector connector(netclock::platform::systemEpollRunLoop());
  if (OPENSSL_init_crypto(0, nullptr) != 1) return kNotStarted;
  return 0;
}

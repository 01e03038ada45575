// SPDX-License-Identifier: MIT
// The simulated TLS seam: NTS-KE servers scripted per host and port, answering at
// once (no virtual time passes), and a record of what clients sent them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls.h"

namespace netclock::platform::sim {

// What one server does with a connection.
struct ScriptedTlsServer {
  // Not Ok: connect() fails so, with this reason (a refused port, a bad certificate).
  TlsStatus connectStatus = TlsStatus::Ok;
  std::string connectReason{};
  // Handed out by successive reads, one chunk each, once the client has written
  // something; before that a read times out, as a real server waits for the request.
  std::vector<std::vector<unsigned char>> response{};
  // What a read answers after the last chunk: Closed (the server ends the
  // connection) or Timeout (it keeps it open and says nothing more).
  TlsStatus afterResponse = TlsStatus::Closed;
  bool exportFails = false;
  // The certificate's validity period, when it has one: outside it, at the options'
  // validityTime or else the wall clock of the platform's time source, connect() fails
  // with OutsideValidity, unless the options skip that check.
  std::optional<
      std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
      validity{};
};

// Thread-safe. A host and port with no script refuses the connection; a connection
// whose stop was requested is Cancelled and not recorded.
class ScriptedTlsConnector final : public TlsConnector {
 public:
  void script(const std::string& host, std::uint16_t port, ScriptedTlsServer server);
  TlsConnection connect(const TlsOptions& options) override;

  // Every connect() call's options, in order.
  std::vector<TlsOptions> connections() const;
  // All bytes written on connections to host and port, concatenated.
  std::vector<unsigned char> written(const std::string& host, std::uint16_t port) const;

  // The keying material every scripted session exports: a fixed function of label,
  // context and position, so that tests can tell the C2S key from the S2C key.
  static void keyingMaterial(std::string_view label, std::span<const unsigned char> context,
                             std::span<unsigned char> out);

 private:
  using Key = std::pair<std::string, std::uint16_t>;
  friend class ScriptedTlsSession;
  void record(const Key& key, std::span<const unsigned char> bytes);

  mutable std::mutex mutex_;
  std::map<Key, ScriptedTlsServer> servers_;
  std::map<Key, std::vector<unsigned char>> written_;
  std::vector<TlsOptions> connections_;
};

}  // namespace netclock::platform::sim

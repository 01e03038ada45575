// SPDX-License-Identifier: MIT
// The simulated TLS seam: NTS-KE servers scripted per host and port, whose answer to
// an exchange is one event of the main loop (posted at the current instant, so no
// virtual time passes), and a record of what clients sent them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
  // Not Ok: the exchange fails so, with this reason (a refused port, a bad certificate).
  TlsStatus connectStatus = TlsStatus::Ok;
  std::string connectReason{};
  // Read in turn, one chunk at a time, once the client has written its request; the
  // reading stops after the chunk that completes the response.
  std::vector<std::vector<unsigned char>> response{};
  // How the exchange ends when every chunk was read and the response is still not
  // complete: Closed (the server ends the connection), Timeout (it keeps it open and
  // says nothing more), Failed (the connection breaks).
  TlsStatus afterResponse = TlsStatus::Closed;
  bool exportFails = false;
  // The certificate's validity period, when it has one: outside it, at the options'
  // validityTime or else the wall clock of the platform's time source, the exchange
  // fails with OutsideValidity, unless the options skip that check.
  std::optional<
      std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
      validity{};
};

// Thread-safe. Answers on the main loop of the services (services().mainLoop, the
// scheduler in a simulation). A host and port with no script refuses the connection;
// an exchange destroyed before its event is not recorded.
class ScriptedTlsConnector final : public TlsConnector {
 public:
  void script(const std::string& host, std::uint16_t port, ScriptedTlsServer server);
  std::unique_ptr<TlsExchange> start(TlsOptions options, std::vector<unsigned char> request,
                                     TlsResponseComplete complete, TlsCompletion done) override;

  // Every exchange's options, in the order their events ran.
  std::vector<TlsOptions> connections() const;
  // All bytes written on connections to host and port, concatenated.
  std::vector<unsigned char> written(const std::string& host, std::uint16_t port) const;

  // The keying material every scripted session exports: a fixed function of label,
  // context and position, so that tests can tell the C2S key from the S2C key.
  static void keyingMaterial(std::string_view label, std::span<const unsigned char> context,
                             std::span<unsigned char> out);

 private:
  using Key = std::pair<std::string, std::uint16_t>;
  // The answer to one exchange, as its event finds the script.
  TlsExchangeResult answer(const TlsOptions& options, std::vector<unsigned char> request,
                           const TlsResponseComplete& complete);

  mutable std::mutex mutex_;
  std::map<Key, ScriptedTlsServer> servers_;
  std::map<Key, std::vector<unsigned char>> written_;
  std::vector<TlsOptions> connections_;
};

}  // namespace netclock::platform::sim

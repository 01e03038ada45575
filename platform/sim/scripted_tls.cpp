// SPDX-License-Identifier: MIT
// Scripted NTS-KE servers behind the TLS seam.
#include "platform/sim/scripted_tls.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/time_source.h"

namespace netclock::platform::sim {

// One connection: replays its server's chunks in order.
class ScriptedTlsSession final : public TlsSession {
 public:
  ScriptedTlsSession(ScriptedTlsConnector& owner, ScriptedTlsConnector::Key key,
                     ScriptedTlsServer server)
      : owner_(owner), key_(std::move(key)), server_(std::move(server)) {}

  TlsResult write(std::span<const unsigned char> bytes) override {
    owner_.record(key_, bytes);
    requested_ = requested_ || !bytes.empty();
    return {};
  }

  TlsResult read(std::span<unsigned char> buffer) override {
    if (!requested_) return {TlsStatus::Timeout, "scripted server waits for a request", 0};
    if (next_ == server_.response.size()) {
      return {server_.afterResponse, "scripted end of response", 0};
    }
    auto& chunk = server_.response[next_];
    const std::size_t size = std::min(buffer.size(), chunk.size() - offset_);
    std::memcpy(buffer.data(), chunk.data() + offset_, size);
    offset_ += size;
    if (offset_ == chunk.size()) {
      ++next_;
      offset_ = 0;
    }
    return {TlsStatus::Ok, {}, size};
  }

  bool exportKeyingMaterial(std::string_view label, std::span<const unsigned char> context,
                            std::span<unsigned char> out) override {
    if (server_.exportFails) return false;
    ScriptedTlsConnector::keyingMaterial(label, context, out);
    return true;
  }

 private:
  ScriptedTlsConnector& owner_;
  ScriptedTlsConnector::Key key_;
  ScriptedTlsServer server_;
  bool requested_ = false;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

void ScriptedTlsConnector::script(const std::string& host, std::uint16_t port,
                                  ScriptedTlsServer server) {
  std::lock_guard lock(mutex_);
  servers_[{host, port}] = std::move(server);
}

TlsConnection ScriptedTlsConnector::connect(const TlsOptions& options) {
  if (options.stop.stop_requested()) return {{TlsStatus::Cancelled, "stopped", 0}, {}};
  std::lock_guard lock(mutex_);
  connections_.push_back(options);
  Key key{options.host, options.port};
  const auto found = servers_.find(key);
  if (found == servers_.end()) return {{TlsStatus::ConnectFailed, "Connection refused", 0}, {}};
  const ScriptedTlsServer& server = found->second;
  if (server.connectStatus != TlsStatus::Ok) {
    return {{server.connectStatus, server.connectReason, 0}, {}};
  }
  if (server.validity && options.checkValidityTimes) {
    const auto at = options.validityTime.value_or(wallDateNow());
    if (at < server.validity->first) {
      return {{TlsStatus::OutsideValidity, "certificate is not yet valid", 0}, {}};
    }
    if (at > server.validity->second) {
      return {{TlsStatus::OutsideValidity, "certificate has expired", 0}, {}};
    }
  }
  return {{}, std::make_unique<ScriptedTlsSession>(*this, std::move(key), server)};
}

std::vector<TlsOptions> ScriptedTlsConnector::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<unsigned char> ScriptedTlsConnector::written(const std::string& host,
                                                         std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  const auto found = written_.find({host, port});
  return found == written_.end() ? std::vector<unsigned char>{} : found->second;
}

void ScriptedTlsConnector::keyingMaterial(std::string_view label,
                                          std::span<const unsigned char> context,
                                          std::span<unsigned char> out) {
  unsigned seed = 0;
  for (const char c : label) seed = seed * 131 + static_cast<unsigned char>(c);
  for (const unsigned char c : context) seed = seed * 31 + c;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(seed + i * 7);
  }
}

void ScriptedTlsConnector::record(const Key& key, std::span<const unsigned char> bytes) {
  std::lock_guard lock(mutex_);
  auto& log = written_[key];
  log.insert(log.end(), bytes.begin(), bytes.end());
}

}  // namespace netclock::platform::sim

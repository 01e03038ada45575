// SPDX-License-Identifier: MIT
// Scripted NTS-KE servers behind the TLS seam.
#include "platform/sim/scripted_tls.h"

#include <atomic>
#include <memory>

#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/time_source.h"

namespace netclock::platform::sim {
namespace {

// Destroying it keeps its event from answering.
class ScriptedExchange final : public TlsExchange {
 public:
  explicit ScriptedExchange(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  // The flag is shared with the posted event, so it outlives the exchange; the release store pairs
  // with the acquire load made when the event runs.
  ~ScriptedExchange() override { cancelled_->store(true, std::memory_order_release); }
  ScriptedExchange(const ScriptedExchange&) = delete;
  ScriptedExchange& operator=(const ScriptedExchange&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

TlsExchangeResult failed(TlsStatus status, std::string reason) {
  TlsExchangeResult result;
  result.result = {status, std::move(reason)};
  return result;
}

}  // namespace

// A second call for the same host and port replaces the script. Exchanges already started but not
// yet answered see the new one, because answer() looks it up when their event runs.
void ScriptedTlsConnector::script(const std::string& host, std::uint16_t port,
                                  ScriptedTlsServer server) {
  std::lock_guard lock(mutex_);
  servers_[{host, port}] = std::move(server);
}

std::unique_ptr<TlsExchange> ScriptedTlsConnector::start(TlsOptions options,
                                                         std::vector<unsigned char> request,
                                                         TlsResponseComplete complete,
                                                         TlsCompletion done) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto exchange = std::make_unique<ScriptedExchange>(cancelled);
  // The event holds a bare pointer to the connector, which must therefore still exist when an
  // uncancelled exchange is answered.
  services().mainLoop->post([this, cancelled, options = std::move(options),
                             request = std::move(request), complete = std::move(complete),
                             done = std::move(done)]() mutable {
    if (cancelled->load(std::memory_order_acquire)) return;
    // answer() has released the mutex by the time done runs, so done may start another exchange or
    // call script() on this connector.
    done(answer(options, std::move(request), complete));
  });
  return exchange;
}

TlsExchangeResult ScriptedTlsConnector::answer(const TlsOptions& options,
                                               std::vector<unsigned char> request,
                                               const TlsResponseComplete& complete) {
  // A copy taken under the lock, so that complete runs without it and a script() call meanwhile
  // cannot change the chunks being read.
  ScriptedTlsServer server;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so refused and failed connections count too.
    connections_.push_back(options);
    const Key key{options.host, options.port};
    const auto found = servers_.find(key);
    if (found == servers_.end()) return failed(TlsStatus::ConnectFailed, "Connection refused");
    server = found->second;
    if (server.connectStatus != TlsStatus::Ok) {
      return failed(server.connectStatus, server.connectReason);
    }
    if (server.validity && options.checkValidityTimes) {
      const auto at = options.validityTime.value_or(wallDateNow());
      // Both ends belong to the period: an instant equal to first or second passes.
      if (at < server.validity->first) {
        return failed(TlsStatus::OutsideValidity, "certificate is not yet valid");
      }
      if (at > server.validity->second) {
        return failed(TlsStatus::OutsideValidity, "certificate has expired");
      }
    }
    // Reached once the connection stands, so a refused or failed one adds nothing to written().
    auto& log = written_[key];
    log.insert(log.end(), request.begin(), request.end());
  }
  TlsExchangeResult result;
  for (const auto& chunk : server.response) {
    result.response.insert(result.response.end(), chunk.begin(), chunk.end());
    // complete sees all bytes so far, not the last chunk. With chunks of 4, 6 and 2 bytes and a
    // response complete at 10, it is asked at 4 and at 10, and the third chunk is never read.
    if (!complete(result.response)) continue;
    if (!server.exportFails) {
      for (const TlsExport& wanted : options.exports) {
        std::vector<unsigned char> material(wanted.length);
        keyingMaterial(wanted.label, wanted.context, material);
        result.exported.push_back(std::move(material));
      }
    }
    return result;
  }
  // The bytes read so far stay in the result beside the status.
  result.result = {server.afterResponse, "scripted end of response"};
  return result;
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
  // Unsigned arithmetic wraps, and each output byte keeps the low 8 bits. Label "A" and context
  // {1} give 65, then 65 * 31 + 1 = 2016, so the output starts 224, 231, 238.
  unsigned seed = 0;
  for (const char c : label) seed = seed * 131 + static_cast<unsigned char>(c);
  for (const unsigned char c : context) seed = seed * 31 + c;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(seed + i * 7);
  }
}

}  // namespace netclock::platform::sim

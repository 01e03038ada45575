// SPDX-License-Identifier: MIT
// An answer known at once, delivered as a look-up on the main loop.
#include "platform/resolver.h"

#include <atomic>
#include <utility>

#include "platform/run_loop.h"
#include "platform/services.h"

namespace netclock::platform {
namespace {

// Ties a posted answer to its handle through one shared flag: destroying the handle sets it, and
// the task, which stays queued, finds it set and skips the completion.
class PostedLookup final : public ResolveLookup {
 public:
  explicit PostedLookup(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  ~PostedLookup() override { cancelled_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace

std::unique_ptr<ResolveLookup> postAnswer(ResolveAnswer answer, ResolveCompletion done) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto lookup = std::make_unique<PostedLookup>(cancelled);
  services().mainLoop->post(
      [cancelled, answer = std::move(answer), done = std::move(done)]() mutable {
        if (!cancelled->load(std::memory_order_acquire)) done(std::move(answer));
      });
  return lookup;
}

}  // namespace netclock::platform

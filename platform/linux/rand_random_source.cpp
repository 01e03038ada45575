// The Linux randomness seam: the C library's rand(), never seeded by the library,
// so the sequence is the one every process starts with unless the host seeds it.
#include <cstdlib>

#include "platform/linux/system.h"
#include "platform/no_destructor.h"
#include "platform/random_source.h"
#include "platform/services.h"

namespace netclock::platform {
namespace {

class RandRandomSource final : public RandomSource {
 public:
  int nextValue() noexcept override { return std::rand(); }
};

}  // namespace

RandomSource& systemRandomSource() {
  static NoDestructor<RandRandomSource> source;
  return source.get();
}

int randomValue() noexcept {
  return services().random->nextValue();
}

}  // namespace netclock::platform

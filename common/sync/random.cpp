/*
 * Draws uniform whole numbers from one Mersenne Twister, seeded once per process from
 * std::random_device, with every draw serialized by one mutex.
 */
#include "common/sync/random.h"

#include <mutex>
#include <random>

namespace gw::sync {
namespace {
std::mutex _mutex;
std::mt19937_64& generator() {
  static std::mt19937_64 g{std::random_device{}()};
  return g;
}
}  // namespace

int Intn(int n) {
  std::lock_guard lock(_mutex);
  // The bounds are inclusive, so n must be at least 1; n = 1 always yields 0.
  return std::uniform_int_distribution<int>(0, n - 1)(generator());
}

std::chrono::seconds RandomWait() {
  constexpr int kWaitChoices = 25;  // 5..29 s
  constexpr int kWaitMinSeconds = 5;
  return std::chrono::seconds(Intn(kWaitChoices) + kWaitMinSeconds);
}

}  // namespace gw::sync

// TEMPORARY stand-in for the settings reader, so the directory module can be built and tested on
// its own branch: Init reads nothing. The real reader replaces this file on merge; it must keep
// SetForTest (the test seam declared in config.h).
#include "src/config/config.h"

#include <mutex>
#include <shared_mutex>

namespace gw::config {
namespace {

Configuration initial() {
  Configuration c;
  c.Version = std::string(kVersion);
  c.Brand = std::string(kBrand);
  return c;
}

std::shared_mutex _mutex;
Configuration _config = initial();

}  // namespace

bool Init() { return false; }

Configuration Get() {
  std::shared_lock lock(_mutex);
  return _config;
}

void ResetForTest() {
  std::unique_lock lock(_mutex);
  _config = initial();
}

void SetForTest(const Configuration& record) {
  std::unique_lock lock(_mutex);
  _config = record;
}

}  // namespace gw::config

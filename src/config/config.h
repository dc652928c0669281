// The one settings record of the process, read from "config.json" beside the executable once when
// the gateway runs. Guarded by the read-write lock `_mutex`; readers get whole copies.
#pragma once

#include <string>
#include <string_view>

namespace gw::config {

inline constexpr std::string_view kVersion = "0.1.40";
inline constexpr std::string_view kBrand = "tarnivell-gateway";

struct ServerSettings {
  std::string Host;
  std::string Token;
  bool Secure = false;
};

struct LDAPSettings {
  std::string Url;
  std::string User;
  std::string Password;
  bool Secure = false;
  std::string LoginAttribute;
  std::string Filter;
};

struct Configuration {
  ServerSettings Server;
  LDAPSettings LDAP;
  std::string Version;
  std::string Brand;
};

// Reads "config.json" into the record; true when every required setting is present. Logs why not
// (module "Config"); a file the JSON reader rejects is reported on standard error. Takes the write
// lock for its whole run.
bool Init();

// A whole copy of the record, taken under the read lock. Callable at any time, also before Init.
Configuration Get();

// Test seam: puts the record back to its state at program start.
void ResetForTest();

// Test seam: replaces the whole record under the write lock, as if Init had read it.
void SetForTest(const Configuration& record);

}  // namespace gw::config

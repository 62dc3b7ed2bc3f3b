#include "client/settings.h"

#include <cstdlib>

namespace skyvane::client {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once before threads
  return v == nullptr ? std::string() : std::string(v);
}

std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

}  // namespace

ClientSettings SettingsFromEnvironment(const std::string& baseUrl) {
  ClientSettings s;
  if (baseUrl.rfind("https://", 0) == 0) {
    s.proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
    s.noProxy = GetenvAny("NO_PROXY", "no_proxy");
  }
  s.caFile = Getenv("SSL_CERT_FILE");
  s.caDir = Getenv("SSL_CERT_DIR");
  return s;
}

}  // namespace skyvane::client

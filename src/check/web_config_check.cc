// The web configuration check: the loader's own decoder, every problem it finds.
#include "check/web_config_check.h"

#include <cstdio>

#include <fmt/format.h>

#include "check/output.h"
#include "common/text.h"
#include "config/web_config.h"

namespace skyvane::check {

int RunWebConfigCheck(const std::vector<std::string>& args) {
  bool quiet = false;
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return UsageError(fmt::format("unknown option {}", ShowText(a)));
    } else {
      // With "-- -x.yaml" the index moves on to "-x.yaml", which is taken as the file despite its
      // dash. A "--" at the very end only ends the loop.
      if (a == "--" && ++i == args.size()) break;
      // An empty name counts as not given, both here and in the test after the loop.
      if (!file.empty()) return UsageError("only one FILE may be checked at a time");
      file = args[i];
    }
  }
  if (file.empty()) return UsageError("FILE is missing");

  const WebConfigCheck checked = CheckWebConfig(file);
  // The texts name lines and keys, never a password hash.
  for (const Error& e : checked.problems) std::fprintf(stderr, "%s\n", e.message.c_str());
  // The problems are printed even with --quiet. A null config fails as well, which also guards the
  // dereference below.
  if (!checked.problems.empty() || checked.config == nullptr) return 1;
  if (quiet) return 0;
  const WebConfig& w = *checked.config;
  std::string tls = "off";
  if (w.TlsServerConfig && w.TlsServerConfig->Enabled()) {
    // Any mode other than NoClientCert is shown as using client certificates.
    tls = w.TlsServerConfig->ClientAuthType == ClientAuth::NoClientCert
              ? "on"
              : "on, with client certificates";
  }
  std::fprintf(stdout, "%s: TLS %s; %zu basic-auth user(s); %zu header(s)\n%s: OK\n", file.c_str(),
               tls.c_str(), w.BasicAuthUsers.size(), w.Headers.size(), file.c_str());
  return 0;
}

}  // namespace skyvane::check

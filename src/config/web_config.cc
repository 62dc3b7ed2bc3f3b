// The exporter web configuration file: a strict YAML decoding (unknown and repeated keys are
// refused, as the toolkit's strict unmarshalling does), then the TLS material it names.
#include "config/web_config.h"

#include <algorithm>
#include <exception>
#include <set>
#include <span>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/draft.h"
#include "config/limits.h"

namespace skyvane {
namespace {

// One row of a lookup table: the spelling accepted in the file and the spelling handed on to
// OpenSSL. An empty value means the name is accepted but contributes nothing, which joinNames
// relies on when it skips such rows.
struct Name {
  std::string_view name;
  std::string_view value;
};

// The numbers rise with the protocol version, so the check of min_version against max_version can
// compare them as plain integers.
constexpr std::pair<std::string_view, std::uint16_t> kVersions[] = {
    {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};

// Go's secure cipher suites by name, with OpenSSL's names. TLS 1.3 suites are accepted and, as
// with the toolkit, change nothing: TLS 1.3 suites are not configurable.
constexpr Name kCiphers[] = {
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
};

// Every row has a value here, so each accepted curve ends up in the groups string built by
// joinNames.
constexpr Name kCurves[] = {
    {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};

// The row with the empty name lets a null or blank client_auth_type resolve to NoClientCert
// instead of being reported as unknown.
constexpr std::pair<std::string_view, http::ClientAuth> kClientAuth[] = {
    {"", http::ClientAuth::NoClientCert},
    {"NoClientCert", http::ClientAuth::NoClientCert},
    {"RequestClientCert", http::ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", http::ClientAuth::RequireAnyClientCert},
    {"RequireClientCert", http::ClientAuth::RequireAnyClientCert},  // the toolkit's old name
    {"VerifyClientCertIfGiven", http::ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", http::ClientAuth::RequireAndVerifyClientCert},
};

// Exact, case-sensitive match by linear scan. The pointer returned refers into the table passed
// in, and null means the name is not known.
const Name* findName(std::span<const Name> names, std::string_view want) {
  for (const Name& n : names) {
    if (n.name == want) return &n;
  }
  return nullptr;
}

// Collects the problems of one decoding, each located by line and key path.
class Decoder {
 public:
  // Both arguments are kept by reference, so they must outlive the decoder. DecodeWebConfig meets
  // this by creating, using and dropping the decoder within one call.
  Decoder(const std::string& dir, WebConfig& out) : dir_(dir), out_(out) {}

  // Dispatches each top-level section to its own method. A lambda returning false makes forEach
  // report the key as unknown, so each handled section has to end in true, even when the section
  // itself reported problems.
  void Root(const YAML::Node& root) {
    if (root.IsNull()) return;  // an empty file: nothing set
    if (!root.IsMap()) return problem(root, "", "the top level is not a mapping");
    forEach(root, "", [&](const std::string& key, const YAML::Node& v) {
      if (key == "tls_server_config") {
        tls(v);
      } else if (key == "http_server_config") {
        httpServer(v);
      } else if (key == "basic_auth_users") {
        users(v);
      } else {
        return false;
      }
      return true;
    });
  }

  // Callable only on an rvalue, because it moves the list out; the decoder's list should not be
  // relied on afterwards.
  std::vector<std::string> Problems() && { return std::move(problems_); }

 private:
  void problem(const YAML::Node& at, std::string_view path, std::string_view what) {
    const int line = at.Mark().line >= 0 ? at.Mark().line + 1 : 0;
    problems_.push_back(path.empty() ? fmt::format("line {}: {}", line, what)
                                     : fmt::format("line {}: {}: {}", line, path, what));
  }

  // Builds the dotted key path used in messages: "tls_server_config" and "cert" give
  // "tls_server_config.cert", while an empty parent gives the key alone.
  static std::string join(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
  }

  // Calls `field` for each key of a mapping; a key it does not take, or one seen before, is a
  // problem.
  template <typename F>
  void forEach(const YAML::Node& map, std::string_view path, F field) {
    std::set<std::string> seen;
    for (const auto& kv : map) {
      // Scalar() is meaningful only for scalar nodes, so a sequence or mapping used as a key is
      // reported here and the remaining keys are still examined.
      if (!kv.first.IsScalar()) {
        problem(kv.first, path, "a key is not a scalar");
        continue;
      }
      const std::string& key = kv.first.Scalar();
      // The key is recorded before its handler runs. A second occurrence is reported and its value
      // ignored, so the first occurrence stays in effect within the decoded record and list-like
      // sections such as users receive no duplicate entries.
      if (!seen.insert(key).second) {
        problem(kv.first, join(path, key), "repeated key");
        continue;
      }
      // False is reserved for "not my key". A handler that has already reported a bad value must
      // return true, or the same key would also be listed as unknown.
      if (!field(key, kv.second)) problem(kv.first, join(path, key), "unknown key");
    }
  }

  // A scalar as text; null gives the empty text.
  bool text(const YAML::Node& v, std::string_view path, std::string& out) {
    // Null leaves the output untouched, so the empty result depends on callers passing a string
    // that is still empty. Success is returned too, which means a caller that must tell null from
    // "" has to test the node itself.
    if (v.IsNull()) return true;
    if (!v.IsScalar()) {
      problem(v, path, "not a string");
      return false;
    }
    out = v.Scalar();
    return true;
  }
  void file(const YAML::Node& v, std::string_view path, std::string& out) {
    // An empty path has to stay empty: joined with the folder it would become non-empty, and
    // WebTlsConfig::Enabled would then take TLS as configured. Absolute paths are kept as written.
    // With the folder "/etc/web", "tls/a.pem" becomes "/etc/web/tls/a.pem".
    if (!text(v, path, out) || out.empty() || out.front() == '/') return;
    out = fmt::format("{}/{}", dir_, out);  // relative to the file's own folder
  }
  void flag(const YAML::Node& v, std::string_view path, bool& out) {
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
    // Null keeps the default already stored in the output.
    if (v.IsNull()) return;
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so a bare true is accepted while
    // "true" in quotes is a string and is refused.
    if (v.IsScalar() && v.Tag() == "?") {
      const std::string& s = v.Scalar();
      if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
        out = true;
        return;
      }
      if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
        out = false;
        return;
      }
    }
    problem(v, path, "not a boolean");
  }
  // A sequence of texts; null gives an empty list.
  bool list(const YAML::Node& v, std::string_view path, std::vector<std::string>& out) {
    out.clear();
    if (v.IsNull()) return true;
    if (!v.IsSequence()) {
      problem(v, path, "not a list");
      return false;
    }
    // A bad item is reported and left out, and the scan goes on so that later bad items are
    // reported as well. After a false result the output can be shorter than the sequence, and its
    // indexes need not match the node's.
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::string item;
      if (!text(v[i], fmt::format("{}[{}]", path, i), item)) {
        ok = false;
        continue;
      }
      out.push_back(std::move(item));
    }
    return ok;
  }
  void version(const YAML::Node& v, std::string_view path, std::uint16_t& out) {
    std::string name;
    // Null keeps the caller's default version. An empty string in quotes is not null, so it goes
    // on to the lookup and is reported as unknown.
    if (!text(v, path, name) || v.IsNull()) return;
    const auto it = std::find_if(std::begin(kVersions), std::end(kVersions),
                                 [&](const auto& e) { return e.first == name; });
    if (it == std::end(kVersions)) {
      return problem(v, path, fmt::format("unknown TLS version \"{}\"", name));
    }
    out = it->second;
  }
  void names(const YAML::Node& v, std::string_view path, std::span<const Name> known,
             std::string_view what, std::vector<std::string>& out) {
    // Stopping on a failed list keeps the loop below correct: only when no item was dropped does
    // out[i] come from v[i], which supplies the line number of the problem.
    if (!list(v, path, out)) return;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (findName(known, out[i]) == nullptr) {
        problem(v[i], fmt::format("{}[{}]", path, i),
                fmt::format("unknown {} \"{}\"", what, out[i]));
      }
    }
  }

  // Decodes into a local record first, then applies the rules that span several keys, and stores
  // the record only at the end. Cross-key rules have to wait until the whole mapping is read
  // because the keys may come in any order.
  void tls(const YAML::Node& v) {
    constexpr std::string_view p = "tls_server_config";
    WebTlsConfig t;
    if (!v.IsNull() && !v.IsMap()) return problem(v, p, "not a mapping");
    if (v.IsMap()) {
      forEach(v, p, [&](const std::string& key, const YAML::Node& f) {
        const std::string path = join(p, key);
        if (key == "cert") {
          text(f, path, t.Cert);
        } else if (key == "key") {
          text(f, path, t.Key);
        } else if (key == "client_ca") {
          text(f, path, t.ClientCa);
        } else if (key == "cert_file") {
          file(f, path, t.CertFile);
        } else if (key == "key_file") {
          file(f, path, t.KeyFile);
        } else if (key == "client_ca_file") {
          file(f, path, t.ClientCaFile);
        } else if (key == "client_auth_type") {
          std::string name;
          if (!text(f, path, name)) return true;
          const auto it = std::find_if(std::begin(kClientAuth), std::end(kClientAuth),
                                       [&](const auto& e) { return e.first == name; });
          if (it == std::end(kClientAuth)) {
            problem(f, path, fmt::format("unknown client_auth_type \"{}\"", name));
          } else {
            t.ClientAuthType = it->second;
          }
        } else if (key == "client_allowed_sans") {
          std::vector<std::string> sans;
          // Null leaves the optional unset, whereas an explicit empty list sets it. The client
          // policy rule further down therefore applies to the empty list but not to null.
          if (list(f, path, sans) && !f.IsNull()) t.ClientAllowedSans = std::move(sans);
        } else if (key == "min_version") {
          version(f, path, t.MinVersion);
        } else if (key == "max_version") {
          version(f, path, t.MaxVersion);
        } else if (key == "cipher_suites") {
          names(f, path, kCiphers, "cipher suite", t.CipherSuites);
        } else if (key == "curve_preferences") {
          names(f, path, kCurves, "curve", t.CurvePreferences);
        } else if (key == "prefer_server_cipher_suites") {
          flag(f, path, t.PreferServerCipherSuites);
        } else {
          return false;
        }
        return true;
      });
    }
    // The cross-key rules below are skipped in this case and TlsServerConfig stays unset. Problems
    // found in single keys have been recorded by now and still fail the load.
    if (!t.Enabled()) return;  // no certificate and no client policy: plain HTTP, as the toolkit
    if (t.CertFile.empty() && t.Cert.empty()) problem(v, p, "missing one of cert or cert_file");
    if (t.KeyFile.empty() && t.Key.empty()) problem(v, p, "missing one of key or key_file");
    if (!t.CertFile.empty() && !t.Cert.empty()) problem(v, p, "both cert and cert_file are set");
    if (!t.KeyFile.empty() && !t.Key.empty()) problem(v, p, "both key and key_file are set");
    // A client CA has no effect unless clients are asked for a certificate, so a CA without a
    // policy is refused rather than ignored.
    const bool ca = !t.ClientCaFile.empty() || !t.ClientCa.empty();
    if (ca && t.ClientAuthType == http::ClientAuth::NoClientCert) {
      problem(v, p, "client CA's have been configured without a Client Auth Policy");
    }
    if (t.ClientAllowedSans && t.ClientAuthType != http::ClientAuth::RequireAnyClientCert &&
        t.ClientAuthType != http::ClientAuth::RequireAndVerifyClientCert) {
      problem(v, join(p, "client_allowed_sans"),
              "requires client_auth_type to be one of RequireAnyClientCert or "
              "RequireAndVerifyClientCert");
    }
    // The defaults take part in this comparison. Setting only max_version to TLS11 compares the
    // default minimum 0x0303 with 0x0302 and is refused; equal versions pass and pin the server to
    // one version.
    if (t.MinVersion > t.MaxVersion) problem(v, p, "min_version is above max_version");
    // The record is stored even when the rules above reported problems, so its presence does not
    // mean it is valid. Callers must look at the problem list first.
    out_.TlsServerConfig = std::move(t);
  }

  // Unlike the TLS section, this one writes straight into the output record, so values decoded
  // before a problem remain there.
  void httpServer(const YAML::Node& v) {
    constexpr std::string_view p = "http_server_config";
    if (v.IsNull()) return;
    if (!v.IsMap()) return problem(v, p, "not a mapping");
    forEach(v, p, [&](const std::string& key, const YAML::Node& f) {
      if (key == "http2") {
        flag(f, join(p, key), out_.Http2);
      } else if (key == "headers") {
        headers(f, join(p, key));
      } else {
        return false;
      }
      return true;
    });
  }

  void headers(const YAML::Node& v, const std::string& p) {
    if (v.IsNull()) return;
    if (!v.IsMap()) return problem(v, p, "not a mapping");
    forEach(v, p, [&](const std::string& name, const YAML::Node& f) {
      const std::string path = join(p, name);
      // The comparison is exact, so a listed header written in another letter case is refused too.
      if (std::find(std::begin(kWebHeaders), std::end(kWebHeaders), name) ==
          std::end(kWebHeaders)) {
        problem(f, path, fmt::format("HTTP header \"{}\" can not be configured", name));
        return true;
      }
      std::string value;
      if (!text(f, path, value)) return true;
      // A line break inside a value would end the header line early in the HTTP answer, and the
      // rest would be read as further headers or as the body.
      if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != value.npos) {
        problem(f, path, "the value holds a line break or NUL");
        return true;
      }
      // Reports the problem itself when the value is not listed, so callers only have to stop. For
      // X-Frame-Options the message ends in: expected one of ["deny" "sameorigin"].
      const auto allowed = [&](std::initializer_list<std::string_view> values) {
        if (std::find(values.begin(), values.end(), value) != values.end()) return true;
        std::string list;
        for (auto x : values) list += fmt::format("{}\"{}\"", list.empty() ? "" : " ", x);
        problem(f, path, fmt::format("invalid value \"{}\"; expected one of [{}]", value, list));
        return false;
      };
      // This has to come before the checks of fixed values; otherwise a blank X-Frame-Options
      // would be refused instead of being left unset.
      if (value.empty()) return true;  // blank: not set
      if (name == "X-Content-Type-Options" && !allowed({"nosniff"})) return true;
      if (name == "X-Frame-Options" && !allowed({"deny", "sameorigin"})) return true;
      out_.Headers.emplace_back(name, value);
      return true;
    });
  }

  // Each key is a user name and each value its bcrypt hash. A null value becomes an empty string
  // and fails the hash check, so no user is stored without a hash.
  void users(const YAML::Node& v) {
    constexpr std::string_view p = "basic_auth_users";
    if (v.IsNull()) return;
    if (!v.IsMap()) return problem(v, p, "not a mapping");
    forEach(v, p, [&](const std::string& user, const YAML::Node& f) {
      const std::string path = join(p, user);
      std::string hash;
      if (!text(f, path, hash)) return true;
      // The hash is a secret: the problem does not quote it.
      if (!IsBcryptHash(hash)) {
        problem(f, path, "not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)");
      } else if (user.find(':') != std::string::npos) {
        // Basic authentication sends "user:password" and the receiver splits at the first colon,
        // so part of such a name would be taken as the password.
        problem(f, path, "a user name with ':' cannot be sent in basic authentication");
      } else {
        out_.BasicAuthUsers.emplace_back(user, std::move(hash));
      }
      return true;
    });
  }

  const std::string& dir_;
  WebConfig& out_;
  std::vector<std::string> problems_;
};

// Gives the folder that relative TLS paths are joined to: "/etc/web/w.yml" gives "/etc/web",
// "/w.yml" gives "/", and a bare "w.yml" gives ".".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads one TLS file the web configuration names; its bytes join the checksum.
Result<std::string> readTlsFile(const std::string& path, std::uint32_t& cksum) {
  auto data = ReadWholeFile(path);
  // The running checksum seeds the next one, so the result depends on the order in which files are
  // read as well as on their bytes. A failed read leaves it unchanged.
  if (data) cksum = Crc32(*data, cksum);
  return data;
}

// Keeps the order of the file and joins with ':', the separator OpenSSL uses in its lists.
// TLS_AES_128_GCM_SHA256 followed by TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 gives just
// "ECDHE-RSA-AES128-GCM-SHA256", since the TLS 1.3 row has an empty value.
std::string joinNames(const std::vector<std::string>& names, std::span<const Name> known) {
  std::string out;
  for (const auto& n : names) {
    const Name* found = findName(known, n);
    if (found == nullptr || found->value.empty()) continue;
    if (!out.empty()) out += ':';
    out += found->value;
  }
  return out;
}

// The TLS material of a decoded file; problems are added to `problems`.
void loadTls(WebConfig& c, std::vector<std::string>& problems) {
  // TlsServerConfig must be set before this is called; the caller tests it. The reference points
  // into c, so the optional must not be reset while it is in use.
  const WebTlsConfig& t = *c.TlsServerConfig;
  constexpr std::string_view p = "tls_server_config";
  // The inline PEM is the starting value, and the reads below replace it when a file is named. The
  // decoder has already refused a certificate or key given in both forms.
  std::string certPem = t.Cert;
  std::string keyPem = t.Key;
  std::optional<std::string> caPem;
  if (!t.ClientCa.empty()) caPem = t.ClientCa;
  bool ok = true;
  // An empty path is a no-op, not an error. A failure clears ok but does not stop the function, so
  // one run reports every TLS file that cannot be read.
  const auto read = [&](const std::string& path, std::string_view key, std::string& out) {
    if (path.empty()) return;
    auto data = readTlsFile(path, c.cksum);
    if (!data) {
      problems.push_back(fmt::format("{}.{}: {}", p, key, data.error().message));
      ok = false;
      return;
    }
    out = std::move(*data);
  };
  read(t.CertFile, "cert_file", certPem);
  read(t.KeyFile, "key_file", keyPem);
  if (!t.ClientCaFile.empty()) {
    std::string ca;
    read(t.ClientCaFile, "client_ca_file", ca);
    caPem = std::move(ca);
  }
  // The ok test avoids a misleading second message: after a failed read of the CA file, caPem
  // holds an empty string and would be reported as holding no certificate.
  if (caPem && ok && CountCaCertificates(*caPem) == 0) {
    problems.push_back(fmt::format("{}.{}: holds no certificate", p,
                                   t.ClientCaFile.empty() ? "client_ca" : "client_ca_file"));
    ok = false;
  }
  if (!ok) return;
  http::TlsOptions o;
  o.minVersion = t.MinVersion;
  o.maxVersion = t.MaxVersion;
  o.cipherList = joinNames(t.CipherSuites, kCiphers);
  o.groups = joinNames(t.CurvePreferences, kCurves);
  o.preferServerCiphers = t.PreferServerCipherSuites;
  o.clientAuth = t.ClientAuthType;
  if (t.ClientAllowedSans) o.allowedSans = *t.ClientAllowedSans;
  // The CA is passed as a pointer so that "none configured" is null, distinct from an empty text.
  auto settings = BuildServerTls(certPem, keyPem, caPem ? &*caPem : nullptr, o);
  if (!settings) {
    problems.push_back(fmt::format("{}.{}: {}", p, t.CertFile.empty() ? "cert" : "cert_file",
                                   settings.error().message));
    return;
  }
  c.tlsCfg = std::move(*settings);
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  // The length test comes first and makes the fixed indexes valid. The layout is seven characters
  // such as "$2b$12$", then 53 of salt and digest, 60 in total.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  // The digit test above still lets 00 to 39 through, so the range is checked on the number: "12"
  // gives 1 * 10 + 2 = 12 and passes, "03" and "32" do not.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(h.begin() + 7, h.end(), [](char ch) {
    return ch == '.' || ch == '/' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
           (ch >= '0' && ch <= '9');
  });
}

std::vector<std::string> DecodeWebConfig(std::string_view text, const std::string& dir,
                                         WebConfig& out) {
  // The same bounds as the configuration's own YAML, before yaml-cpp builds anything.
  if (auto r = CheckYamlLimits(text); !r) return {r.error().message};
  YAML::Node root;
  try {
    // YAML::Exception derives from std::exception, so its handler must come first; in the other
    // order the line number of a syntax error would be lost. The line is counted from zero, hence
    // the added one.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return {fmt::format("line {}: not YAML: {}", e.mark.line + 1, e.msg)};
  } catch (const std::exception& e) {
    return {fmt::format("not YAML: {}", e.what())};
  }
  Decoder d(dir, out);
  try {
    d.Root(root);
  } catch (const std::exception& e) {
    // yaml-cpp throws on nodes it cannot convert; report it rather than end the load.
    auto problems = std::move(d).Problems();
    // Problems gathered before the throw are kept, with this one added last.
    problems.push_back(fmt::format("not a web configuration: {}", e.what()));
    return problems;
  }
  return std::move(d).Problems();
}

WebConfigCheck CheckWebConfig(std::string path) {
  WebConfigCheck check;
  // canonizePath works on path in place, so the spelling the caller gave is saved for the message
  // about a path that cannot be canonicalised.
  const std::string given = path;
  if (auto r = canonizePath(path); !r) {
    check.problems.push_back(Error{fmt::format("web config {}: {}", given, r.error().message)});
    return check;
  }
  // Captures path by reference after it was canonicalised, so all later messages name the
  // canonical path.
  auto located = [&](const std::string& what) {
    return Error{fmt::format("web config {}: {}", path, what)};
  };
  auto text = ReadWholeFile(path);
  if (!text) {
    check.problems.push_back(located(text.error().message));
    return check;
  }
  auto c = std::make_shared<WebConfig>();
  c->Path = path;
  // Must be set before loadTls runs, because each TLS file continues the checksum from this value.
  c->cksum = Crc32(*text);
  std::vector<std::string> problems = DecodeWebConfig(*text, folderOf(path), *c);
  // TLS files are read only after a decode without problems, so loadTls can rely on the decoder's
  // rules, such as the certificate and key both being present.
  if (problems.empty() && c->TlsServerConfig && c->TlsServerConfig->Enabled()) {
    loadTls(*c, problems);
  } else if (c->TlsServerConfig && !c->TlsServerConfig->Enabled()) {
    c->TlsServerConfig.reset();
  }
  for (const auto& p : problems) check.problems.push_back(located(p));
  // The record becomes visible to callers only here, as a pointer to const, which is what allows
  // it to be shared without further changes.
  if (check.problems.empty()) check.config = std::move(c);
  return check;
}

Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path) {
  WebConfigCheck check = CheckWebConfig(path);
  // CheckWebConfig returns either problems or a config, so once this test passes the pointer
  // returned below is set.
  if (!check.problems.empty()) return check.problems.front();
  return check.config;
}

Result<void> LoadWebConfigStage(ConfigDraft& draft) {
  // Cleared first, so a draft without a web file, or one whose load fails, does not keep settings
  // from an earlier run.
  draft.webCfg.reset();
  if (!draft.WebConfigFile) return Ok();
  // Rewrites the path inside the draft, so later readers of the draft see the canonical form.
  if (auto r = canonizePath(*draft.WebConfigFile); !r) {
    return Error{fmt::format("web config {}: {}", *draft.WebConfigFile, r.error().message)};
  }
  auto loaded = LoadWebConfig(*draft.WebConfigFile);
  if (!loaded) return loaded.error();
  // The test is on built TLS settings, so a web file that sets only headers or users can be
  // combined with the configuration's own tls block.
  if ((*loaded)->tlsCfg && draft.TlsConfig) {
    return Error{fmt::format(
        "web config {}: tls_server_config: the configuration's own tls block is enabled too; "
        "use one of them",
        *draft.WebConfigFile)};
  }
  draft.webCfg = std::move(*loaded);
  return Ok();
}

}  // namespace skyvane

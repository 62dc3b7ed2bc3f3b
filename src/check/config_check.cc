// The configuration check: the service's own load decides; the decoders' notes say where.
#include "check/config_check.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "check/config_rules.h"
#include "check/listen_probe.h"
#include "check/output.h"
#include "common/duration.h"
#include "common/text.h"
#include "config/config.h"
#include "config/formats.h"
#include "http/server.h"
#include "weather/weather.h"

namespace skyvane::check {
namespace {

// The leaf certificate's validity, as a warning when it ends within 30 days or has ended.
std::optional<std::string> certificateWarning(const std::string& path) {
  // Returns nothing when the file can't be opened or parsed, so a missing warning doesn't prove
  // the certificate is valid. PEM_read_X509 takes the first certificate in the file, so a chain
  // must start with the leaf.
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  int days = 0;
  int seconds = 0;
  // A null start time means now. Days and seconds carry the same sign, so a certificate that ended
  // an hour ago gives 0 days and -3600 seconds; the test on days alone would miss it.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
    if (days < 0 || (days == 0 && seconds < 0)) {
      out = fmt::format("the certificate expired {} days ago", -days);
    } else if (days < 30) {
      // Whole days, rounded down: 29 days and 23 hours left warns with 29, exactly 30 days does
      // not warn.
      out = fmt::format("the certificate expires in {} days", days);
    }
  }
  // notAfter points into cert, so cert must live until the comparison is done.
  X509_free(cert);
  return out;
}

struct Options {
  std::optional<pid_t> pid;
  bool strict = false;
  bool quiet = false;
  std::string file;
};

// Walks the words once. Options may stand before or after FILE, and exactly one FILE is required;
// the first bad word ends the parse with an error for the usage text.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool fileSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--strict") {
      o.strict = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--pid" || a.rfind("--pid=", 0) == 0) {
      std::string v;
      // Takes both "--pid 42" and "--pid=42". The first form consumes the next word whatever it
      // is, so "--pid --strict" fails as a bad process id.
      if (a == "--pid") {
        if (i + 1 == args.size()) return Error{"--pid needs a process id"};
        v = args[++i];
      } else {
        v = a.substr(6);
      }
      long pid = 0;
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      // The whole word must be a positive number: "12x" stops before its end, an overflow sets ec,
      // and "-5" parses but is refused by its sign.
      if (ec != std::errc() || ptr != v.data() + v.size() || pid <= 0) {
        return Error{fmt::format("--pid: not a process id: {}", ShowText(v))};
      }
      o.pid = static_cast<pid_t>(pid);
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return Error{fmt::format("unknown option {}", ShowText(a))};
    } else {
      // "--" makes the next word the file even if it starts with a dash, as in "-- -x.yaml". A
      // "--" at the end adds nothing.
      if (a == "--") {
        if (i + 1 == args.size()) break;
        ++i;
      }
      if (fileSeen) return Error{"only one FILE may be checked at a time"};
      // Reads args[i] rather than a, because i may just have moved past "--" while a still names
      // that word.
      o.file = args[i];
      fileSeen = true;
    }
  }
  if (!fileSeen) return Error{"FILE is missing"};
  return o;
}

}  // namespace

// Loads the file, then decodes its text again, in the order of DecodeAny and as the plausible
// format, to get notes with positions. A refused file returns after its errors and warnings; a
// loaded one goes on to the stations, the certificate, the base URL and the port.
int RunConfigCheck(const std::vector<std::string>& args) {
  auto options = parseOptions(args);
  if (!options) return UsageError(options.error().message);
  const Options& o = *options;
  Report report(o.file, o.quiet);

  // A copy, since canonizePath changes it in place while the report keeps the name as it was
  // given.
  std::string path = o.file;
  if (auto r = canonizePath(path); !r) {
    report.Error({}, "", fmt::format("failed to canonize path: {}", r.error().message));
    return report.Finish(o.strict);
  }
  // The service's own load decides whether the file is good.
  Config conf;
  const Result<void> loaded = parseConf(path, conf);
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    // The load's own error comes first, as the service would give it; the read error serves only
    // when the load succeeded and this second read failed.
    report.Error({}, "", loaded ? text.error().message : loaded.error().message);
    return report.Finish(o.strict);
  }
  // The API key can come from the loaded config or from either draft. Each is handed to the report
  // before the next finding is reported, so keep these calls ahead of any new report call.
  report.SetSecret(conf.APIKey);

  const ConfigFormat plausible = PlausibleFormat(o.file, *text);
  ConfigFormat decodedAs = plausible;
  ConfigDraft scratch;
  const bool decoded = static_cast<bool>(DecodeAny(*text, scratch, &decodedAs));
  if (decoded) report.SetSecret(scratch.APIKey);

  // Where the file's keys stand, in the format the load read it as (or meant to be read as).
  ConfigNotes plausibleNotes;
  ConfigDraft plausibleDraft;
  // The load's own bounds first: a text beyond them never reaches a decoder.
  bool plausibleOk = false;
  if (auto within = CheckLimits(plausible, *text); !within) {
    // Recorded as a failure without a place, so the branch for a failed plausible format reports
    // it like a decoder's mistake.
    plausibleNotes.Fail({}, "", within.error().message);
  } else {
    plausibleOk = static_cast<bool>(DecodeAs(plausible, *text, plausibleDraft, &plausibleNotes));
  }
  report.SetSecret(plausibleDraft.APIKey);
  ConfigNotes decodedNotes;
  if (decoded && decodedAs != plausible) {
    ConfigDraft d;
    (void)DecodeAs(decodedAs, *text, d, &decodedNotes);
  }
  // Positions and key names must come from the same format. For a .yaml file holding JSON that
  // loads as JSON, both the notes and notesFormat are the JSON ones.
  const ConfigNotes& notes = decoded && decodedAs != plausible ? decodedNotes : plausibleNotes;
  const ConfigFormat notesFormat = decoded ? decodedAs : plausible;

  if (!plausibleOk) {
    // The mistake that made the file no valid `plausible` text, where it is.
    const auto& f = plausibleNotes.Failure();
    const SourcePos pos = f ? f->pos : SourcePos{};
    const std::string key = f ? f->key : std::string();
    const std::string message = f ? f->message : fmt::format("not valid {}", FormatName(plausible));
    // If another format accepted the text, the mistake is only a warning and the check goes on.
    // Otherwise it is an error and the function returns below.
    if (loaded) {
      report.Warning(
          pos, key,
          fmt::format("{}; the file loads as {} instead", message, FormatName(decodedAs)));
    } else {
      report.Error(pos, key, message);
      // Another format decoded the text but a later stage refused it, so the service's message
      // differs from the mistake above. Its lines are joined, "a\nb" becoming "a; b", to make one
      // finding.
      if (loaded.error() != ErrBadConfig && decoded && decodedAs != plausible) {
        std::string said = loaded.error().message;
        ReplaceAll(said, "\n", "; ");
        report.Error({}, "",
                     fmt::format("read as {} instead, the service reports: {}",
                                 FormatName(decodedAs), said));
      }
      // This path returns before the common loop over the warnings, so it reports them itself.
      for (const ConfigNote& w : plausibleNotes.Warnings()) report.Warning(w.pos, w.key, w.message);
      return report.Finish(o.strict);
    }
  } else if (decodedAs != plausible) {
    report.Info(fmt::format("the file is {} but loads as {}, which is tried first",
                            FormatName(plausible), FormatName(decodedAs)));
  }
  if (!loaded) {
    // Decoded, then refused by the TLS stage or the validation: the service's own lines.
    const FieldNames names = NamesOf(notesFormat);
    // The error text holds one failure per line. Each becomes its own finding, placed at the key
    // it names; the last line needs no newline.
    std::string_view rest = loaded.error().message;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      std::string key = KeyOfValidationLine(line, names);
      // A line that names no known field is put down to the tls block only when the draft has TLS
      // enabled; otherwise it keeps an empty key.
      if (key.empty() && scratch.TlsConfig && scratch.TlsConfig->Enabled) {
        key = std::string(names.tls);  // a failure of the TLS stage
      }
      report.Error(Locate(notes, key), key, std::string(line));
    }
  }

  // Runs for refused files too. Below the return that follows, conf is a loaded config, and
  // Stations, RefreshInterval and PromPort are dereferenced unchecked, so code using them must
  // stay below it.
  for (const ConfigNote& w : notes.Warnings()) report.Warning(w.pos, w.key, w.message);
  if (!loaded) return report.Finish(o.strict);

  // What the service would run with.
  report.Info(fmt::format("read as {}", FormatName(decodedAs)));
  report.Dump(DumpConfig(conf));

  const FieldNames names = NamesOf(decodedAs);
  std::map<std::string, std::size_t> labels;
  for (std::size_t i = 0; i < conf.Stations->size(); ++i) {
    const Station& s = (*conf.Stations)[i];
    const std::string entry = EntryPath(names.stations, i);
    const std::string idKey = KeyPath(entry, names.id);
    if (HasBlankOrControl(s.ID)) {
      report.Warning(Locate(notes, idKey), idKey,
                     fmt::format("{} holds blanks or control characters; it is sent as it is",
                                 ShowText(s.ID)));
    }
    // emplace keeps the first index for a label. If stations 0, 2 and 5 share one, the warnings
    // for 2 and 5 both name entry 0.
    auto [it, fresh] = labels.emplace(s.GetLabel(), i);
    if (!fresh) {
      report.Warning(Locate(notes, entry), entry,
                     fmt::format("the label {} is also that of {}: both set one series",
                                 ShowText(s.GetLabel()), EntryPath(names.stations, it->second)));
    }
  }
  const auto interval = *conf.RefreshInterval;
  // The interval counts nanoseconds, and so does the day, 86400e9. Three stations every 10 minutes
  // give 3 * 86400e9 / 600e9 = 432 requests.
  const double perDay =
      static_cast<double>(conf.Stations->size()) * 86400e9 / static_cast<double>(interval.count());
  report.Info(fmt::format("{} station(s) every {}: {:.0f} requests a day", conf.Stations->size(),
                          FormatDuration(interval), perDay));
  if (conf.TlsConfig && conf.TlsConfig->CertPath) {
    if (auto w = certificateWarning(*conf.TlsConfig->CertPath)) {
      const std::string key = KeyPath(names.tls, names.cert);
      report.Warning(Locate(notes, key), key, *w);
    }
  }
  const std::string base = weather::DefaultBaseUrl();
  if (IsPlaceholderBaseUrl(base)) {
    // The base URL is set by the build and not by the file, so the warning has no place or key.
    report.Warning({}, "",
                   fmt::format("this build asks the placeholder {}: build with "
                               "-DSKYVANE_OBSERVATION_HOST=<host>",
                               base));
  }
  const std::string address =
      http::ListenAddress(conf.PromAddr ? &*conf.PromAddr : nullptr, *conf.PromPort);
  // Without --pid, a port the running service already listens on is reported as in use; with its
  // pid, that port counts as free.
  if (auto r = ProbeListen(address, o.pid); !r) {
    // Named by the port, which is what a reload usually changes; the text has the address.
    const std::string key(names.port);
    report.Error(Locate(notes, key), key, r.error().message);
  }
  return report.Finish(o.strict);
}

}  // namespace skyvane::check

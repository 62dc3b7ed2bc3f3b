// The API key read from a file of its own (systemd credentials, container secrets), so that the
// rest of the configuration can be kept where the key must not be.
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/draft.h"

namespace skyvane {
namespace {

const char* const kMissingKey =
    "Key: 'Config.APIKey' Error:Field validation for 'APIKey' failed on the 'required' tag";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::string> ResolveKeyFile(const std::string& name, const std::string& configDir,
                                   const std::optional<std::string>& credentialsDir) {
  if (name.empty()) return Error{"api_key_file: empty path"};
  std::string path;
  std::error_code ec;  // a credentials folder that cannot be looked into holds nothing
  if (name[0] == '/' || name[0] == '~') {
    path = name;
  } else if (name.find('/') == std::string::npos && credentialsDir && !credentialsDir->empty() &&
             std::filesystem::exists(*credentialsDir + "/" + name, ec)) {
    path = *credentialsDir + "/" + name;
  } else {
    path = configDir + "/" + name;
  }
  if (auto r = canonizePath(path); !r) return r.error();
  return path;
}

Result<std::string> ReadKeyFile(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kMaxKeyFileSize);
  if (!text) {
    // Not there or not allowed: the key is missing. A directory or an oversized file is a
    // mistake of its own and says so.
    if (text.error().message.rfind("open ", 0) == 0) {
      return Error{fmt::format("{}: {}", kMissingKey, text.error().message)};
    }
    return text.error();
  }
  std::string& key = *text;
  if (key.find('\0') != std::string::npos) {
    return Error{fmt::format("key file {} holds a NUL byte", path)};
  }
  std::size_t first = 0;
  std::size_t last = key.size();
  while (first < last && isBlank(key[first])) ++first;
  while (last > first && isBlank(key[last - 1])) --last;
  key = key.substr(first, last - first);
  if (key.empty()) return Error{fmt::format("{}: key file {} is empty", kMissingKey, path)};
  if (key.find_first_of("\r\n") != std::string::npos) {
    return Error{fmt::format("key file {} holds more than one line", path)};
  }
  return std::move(key);
}

Result<void> LoadKeyFile(ConfigDraft& draft, const std::string& configPath,
                         const std::optional<std::string>& credentialsDir) {
  if (!draft.APIKeyFile) return Ok();
  if (!draft.APIKey.empty()) {
    return Error{"api_key and api_key_file are both set: give the key in one of them only"};
  }
  auto path = ResolveKeyFile(*draft.APIKeyFile, folderOf(configPath), credentialsDir);
  if (!path) return path.error();
  auto key = ReadKeyFile(*path);
  if (!key) return key.error();
  draft.APIKey = std::move(*key);
  draft.APIKeyFile = std::move(*path);
  return Ok();
}

}  // namespace skyvane

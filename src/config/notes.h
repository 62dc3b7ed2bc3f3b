#pragma once

// Where a decoder met what it read, for the configuration check. The service's own loads pass no
// notes, so none of this changes what a load returns or what the service reports.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane {

// A place in a text, counted from 1; line 0 means the place is not known.
struct SourcePos {
  int line = 0;
  int column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// The line and column (in characters) of a byte offset.
SourcePos PosAt(std::string_view text, std::size_t offset);

struct ConfigNote {
  SourcePos pos;
  std::string key;  // the key's path as written ("interval", "stations[1].name"), or empty
  std::string message;
  friend bool operator==(const ConfigNote&, const ConfigNote&) = default;
};

// Filled by one decoder run; owned by the caller, used on one thread.
class ConfigNotes {
 public:
  // The first failure is the one kept: it is what ended or spoilt the attempt.
  void Fail(SourcePos pos, std::string key, std::string message);
  // A key the format does not know; `known` are the names it would have taken there.
  void Unknown(SourcePos pos, std::string path, std::string_view name,
               std::initializer_list<std::string_view> known);
  // Where a known key, or a station entry ("stations[0]"), stands.
  void Place(std::string path, SourcePos pos);

  const std::optional<ConfigNote>& Failure() const { return failure_; }
  const std::vector<ConfigNote>& Warnings() const { return warnings_; }
  // Where `path` was placed, or the unknown place.
  SourcePos Where(std::string_view path) const;

 private:
  std::optional<ConfigNote> failure_;
  std::vector<ConfigNote> warnings_;
  std::vector<std::pair<std::string, SourcePos>> places_;
};

// "a.b" joined, or "b" alone when `parent` is empty; "name[i]" for a list entry.
std::string KeyPath(std::string_view parent, std::string_view name);
std::string EntryPath(std::string_view list, std::size_t index);

// A value as the check shows it: a text in double quotes with control characters escaped, a
// number or boolean as written.
std::string ShowText(std::string_view value);

// The known name nearest to `name` (at most two edits away, letter case ignored), or empty.
std::string_view NearestName(std::string_view name, std::initializer_list<std::string_view> known);

}  // namespace skyvane

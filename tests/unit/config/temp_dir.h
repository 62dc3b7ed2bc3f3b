#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace skyvane::testing_support {

// A scratch directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skyvane-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to `name` inside the directory and returns the full path.
  std::string Write(const std::string& name, std::string_view content) const {
    const std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
  }

  // Copies a file of the checked-in test data into the directory.
  std::string CopyTestData(const std::string& name, const std::string& as = "") const {
    const std::string to = path_ + "/" + (as.empty() ? name : as);
    std::filesystem::copy_file(std::string(SKYVANE_TESTDATA_DIR) + "/config/" + name, to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
  }

 private:
  std::string path_;
};

}  // namespace skyvane::testing_support

#pragma once

#include <string>
#include <string_view>

namespace palimor::testutil {

// A fresh home directory under the system temp folder, removed with the object.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }
  // Path joined with rel.
  std::string Join(std::string_view rel) const;
  // Writes a file below the home, creating its folders.
  void WriteFile(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace palimor::testutil

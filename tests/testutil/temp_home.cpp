/*
 * Creates a uniquely named temporary folder for one test, writes files below it on request, and
 * deletes the whole tree on destruction.
 */
#include "testutil/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs/fs.h"

namespace palimor::testutil {

namespace fs = platform::fs;

TempHome::TempHome() {
  auto dir = fs::MakeTempDir("", "palimor-test-");
  if (!dir) {
    ADD_FAILURE() << "make temp home: " << dir.error().Message();
    // A constructor can't return failure, and going on would leave path_ empty.
    std::abort();
  }
  path_ = *dir;
}

TempHome::~TempHome() {
  if (!path_.empty()) (void)fs::RemoveAll(path_);
}

std::string TempHome::Join(std::string_view rel) const { return fs::Join(path_, rel); }

void TempHome::WriteFile(std::string_view rel, std::string_view content) const {
  const std::string p = Join(rel);
  const auto slash = p.rfind('/');
  // A failure is recorded without stopping, so the write is still tried.
  if (auto r = fs::MkdirAll(p.substr(0, slash)); !r) ADD_FAILURE() << r.error().Message();
  if (auto r = fs::WriteFile(p, content, fs::kFileMode); !r) ADD_FAILURE() << r.error().Message();
}

}  // namespace palimor::testutil

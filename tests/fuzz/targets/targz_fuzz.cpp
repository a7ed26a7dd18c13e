// The release-archive extractor. The first input byte picks the framing:
// odd means the rest is a tar stream that is gzip-compressed here (so the
// mutations reach the tar reader), even means the rest is fed as it is. The
// bytes go to a fresh folder inside a fenced parent; after the run the parent
// must hold nothing but that folder, and the folder no link or special file.

#include <sys/stat.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "platform/archive/archive.h"
#include "platform/fs/fs.h"

namespace fs = palimor::platform::fs;
namespace pa = palimor::platform::archive;
namespace stdfs = std::filesystem;

namespace {

std::string gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Everything below dir must be a plain file or folder.
void checkTree(const std::string& dir) {
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    auto st = it->symlink_status(ec);
    FUZZ_CHECK(!ec, it->path().string());
    FUZZ_CHECK(st.type() == stdfs::file_type::regular || st.type() == stdfs::file_type::directory,
               it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& scratch = palimor::fuzz::ScratchDir();
  const std::string fence = fs::Join(scratch, "fence");
  const std::string dest = fs::Join(fence, "dest");
  (void)fs::RemoveAll(fence);
  FUZZ_CHECK(fs::MkdirAll(fence).has_value(), fence);

  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string stream = (data[0] & 1) != 0 ? gzip(body) : std::string(body);
  std::size_t piece = std::size_t{1} << (data[0] >> 4);  // 1 byte to 32 KiB pieces
  (void)pa::ExtractTarGz(pa::StringSource(std::move(stream), piece), dest);

  auto names = fs::ReadDirNames(fence);
  FUZZ_CHECK(names.has_value(), fence);
  for (const auto& n : *names) FUZZ_CHECK(n == "dest", "written outside the destination: " + n);
  auto scratchNames = fs::ReadDirNames(scratch);
  FUZZ_CHECK(scratchNames && scratchNames->size() == 1, "written beside the fence");
  if (fs::IsDir(dest)) checkTree(dest);
  return 0;
}

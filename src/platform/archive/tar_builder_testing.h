#pragma once

// Test helper: builds tar.gz archives in memory with libarchive's writer,
// raw entry names included (nothing is sanitised on the way in).

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace palimor::platform::archive::testing {

struct TarEntry {
  TarEntry(std::string n, char t = '0', std::string c = "", unsigned m = 0644, std::string l = "")
      : name(std::move(n)), type(t), content(std::move(c)), mode(m), link(std::move(l)) {}
  std::string name;
  char type = '0';  // '0' file, '5' dir, '1' hard link, '2' symlink, '3' char device, '6' fifo
  std::string content;
  unsigned mode = 0644;
  std::string link;  // target of a link
};

inline la_ssize_t appendToString(struct ::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// gzip=false gives a bare tar stream.
inline std::string BuildTar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  struct ::archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &appendToString, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.type) {
      case '5':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case '2':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case '1':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case '3':
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, 0x0103);
        break;
      case '6':
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.type == '0' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Plain bytes compressed with gzip, no tar around them.
inline std::string GzipBytes(const std::string& data) {
  std::string out;
  struct ::archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open(a, &out, nullptr, &appendToString, nullptr);
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_pathname(ae, "data");
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_write_header(a, ae);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace palimor::platform::archive::testing

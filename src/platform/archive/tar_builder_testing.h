#pragma once

// Test helper: builds tar.gz archives in memory with libarchive's writer,
// raw entry names included (nothing is sanitised on the way in), and bare tar
// streams header byte by header byte for what that writer never produces.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  archive_write_set_bytes_in_last_block(a, 1);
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

// One tar header and its body, written as given: any type flag, GNU or POSIX
// magic, a size field that need not match the body, raw bytes patched in.
struct RawEntry {
  RawEntry(std::string n, char t = '0', std::string c = "", bool g = false)
      : name(std::move(n)), type(t), content(std::move(c)), gnu(g) {}
  std::string name;
  char type = '0';
  std::string content;
  bool gnu = false;         // magic "ustar  \0" instead of "ustar\0" "00"
  std::int64_t size = -1;   // the size field; -1 means content.size()
  bool base256 = false;     // write the size field in base 256
  std::vector<std::pair<std::size_t, std::string>> patch;  // header bytes by offset
  std::string afterHeader;  // blocks between header and body (old GNU sparse maps)
};

// "%d key=value\n", the length counting itself.
inline std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest > len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// A bare tar stream, ended by two zero blocks; gzip it with GzipBytes.
inline std::string RawTar(const std::vector<RawEntry>& entries) {
  auto octal = [](char* field, std::size_t width, std::uint64_t v) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  };
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    e.name.copy(h, std::min<std::size_t>(e.name.size(), 100));
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    const std::uint64_t size = e.size >= 0 ? static_cast<std::uint64_t>(e.size) : e.content.size();
    if (e.base256) {
      h[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    } else {
      octal(h + 124, 12, size);
    }
    octal(h + 136, 12, 0);
    h[156] = e.type;
    if (e.gnu) {
      std::string("ustar  ").copy(h + 257, 7);
    } else {
      std::string("ustar").copy(h + 257, 5);
      h[263] = '0';
      h[264] = '0';
    }
    for (const auto& [at, bytes] : e.patch) bytes.copy(h + at, bytes.size());
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, sizeof h);
    out += e.afterHeader;
    out += e.content;
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace palimor::platform::archive::testing

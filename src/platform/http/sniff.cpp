/*
 * Guesses a media type from the start of a body. SniffContentType cuts the input to 512 bytes and
 * tries signatures in a fixed order, returning at the first hit; the helpers above it each do one
 * kind of comparison: HTML tag, plain prefix, masked prefix and MP4 box. Markup is looked for
 * after leading whitespace, the other signatures at fixed offsets from the first byte. When
 * nothing matches, a scan for control bytes decides between plain text and unknown binary.
 */
#include <array>
#include <cstring>
#include <string_view>

#include "platform/http/internal.h"

namespace palimor::platform::http::detail {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == 0x0C || c == '\r' || c == ' '; }

// Matches a tag name whole, so one byte more than the tag must be present and it must be a space
// or '>'. "<body>" fails against "<B" because the next byte is 'o', and matches "<BODY" later in
// the list.
bool htmlSig(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Folds case just under the tag's capital letters: 'b' is 0x62, and 0x62 & 0xDF is 0x42, 'B'.
    // Folding every byte would turn '<' (0x3C) into 0x1C and break the match.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool prefix(std::string_view data, std::string_view p) { return data.starts_with(p); }

// The mask is indexed without a check, so it must be at least as long as pat. Where the mask byte
// is 0, pat must hold 0 as well, or the comparison can't succeed.
bool maskedMatch(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// Reads the leading ftyp box: a big-endian size, the type, then four-byte brands. A size bytes of
// 00 00 00 18 give 24, so the brands at 8, 16 and 20 are tried.
bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The box must lie whole within the sample, which keeps the loop in range. A size of 8 or less
  // leaves no brand to try and ends in false.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    // Bytes 12 to 15 hold the minor version, not a brand.
    if (st == 12) continue;
    if (st + 3 <= data.size() && data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

// The results are views of string literals, so they stay valid after data is gone. Empty input
// matches no signature and comes out as UTF-8 text.
std::string_view SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view d = data.substr(ws);
  // Letters must be capitals here, since htmlSig folds the data and not the tag.
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto t : kTags) {
    if (htmlSig(d, t)) return "text/html; charset=utf-8";
  }
  if (prefix(d, "<?xml")) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  // A byte order mark counts from four bytes up. FE FF alone falls through to the last scan and is
  // reported as UTF-8 text.
  if (data.size() >= 4) {
    if (prefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
    if (prefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
    if (prefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  }
  // The sv suffix keeps the zero bytes. Without it the literal would be measured up to its first
  // zero, giving an empty prefix that matches every input.
  if (prefix(data, "\x00\x00\x01\x00"sv) || prefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (prefix(data, "BM")) return "image/bmp";
  if (prefix(data, "GIF87a") || prefix(data, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file carry its size, which varies, so the mask blanks them out.
  if (maskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (prefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (prefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The literal is split before "AIFF" because a hex escape takes in all hex digits that follow:
  // \x00A would be one character.
  if (maskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv)) {
    return "audio/aiff";
  }
  if (prefix(data, "ID3")) return "audio/mpeg";
  if (prefix(data, "OggS\x00"sv)) return "application/ogg";
  if (prefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (maskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv)) {
    return "video/avi";
  }
  if (maskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv)) {
    return "audio/wave";
  }
  if (mp4(data)) return "video/mp4";
  if (prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (prefix(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (prefix(data, "OTTO")) return "font/otf";
  if (prefix(data, "ttcf")) return "font/collection";
  if (prefix(data, "wOFF")) return "font/woff";
  if (prefix(data, "wOF2")) return "font/woff2";
  if (prefix(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (prefix(data, "PK\x03\x04"sv)) return "application/zip";
  if (prefix(data, "Rar!\x1A\x07\x00"sv) || prefix(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  if (prefix(data, "\x00" "asm"sv)) return "application/wasm";
  bool binary = false;
  for (unsigned char b : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, which leaves UTF-8 and Latin text alone.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      binary = true;
      break;
    }
  }
  if (!binary) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace palimor::platform::http::detail

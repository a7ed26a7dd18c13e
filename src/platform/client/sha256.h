#pragma once

// SHA-256 (FIPS 180-4), incremental, for checking downloaded bodies against
// published digests without pulling a crypto library into domain code.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace palimor::platform::client {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> Finish();
  // Finish() as 64 lower-case hex digits.
  std::string HexFinish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t bufLen_ = 0;
  std::uint64_t total_ = 0;  // bytes
};

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace palimor::platform::client

/*
 * Checks SHA-256 against known digests, then checks that feeding data in pieces gives the same
 * digest as one call. The second test takes the one-call result as its reference, so it relies on
 * the first.
 */
#include "platform/client/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace palimor::platform::client {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Lengths on either side of the padding edges.
      {"55 x", std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {"56 x", std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {"64 x", std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
  }
}

TEST(Sha256Test, PiecewiseEqualsWhole) {
  // Split points around the 55/56/64-byte padding edges.
  std::string data;
  // The cast keeps the low 8 bits: 36 * 7 = 252 is followed by 259, stored as 3. As 7 is odd, the
  // pattern repeats only after 256 bytes, so misplaced blocks change the digest.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  const std::string whole = Sha256Hex(data);
  for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
    SCOPED_TRACE(step);
    Sha256 h;
    // substr shortens the last piece: step 129 feeds 129, 129 and 42 bytes.
    for (size_t off = 0; off < data.size(); off += step) h.Update(std::string_view(data).substr(off, step));
    EXPECT_EQ(h.HexFinish(), whole);
  }
}

}  // namespace
}  // namespace palimor::platform::client

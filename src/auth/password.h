#pragma once

// bcrypt hashing through the system's crypt library.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace palimor::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes; the library would cut the rest silently.
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::string_view kErrPasswordTooLong = "bcrypt: password length exceeds 72 bytes";

// Both hash on the process's hash pool (auth/hash_pool.h) and fail with
// Kind::Busy when it has too many waiting.
// A fresh "$2a$10$..." hash of password, or an error (too long, no salt, hasher failure).
Result<std::string> HashPassword(std::string_view password);
// True when password hashes to hash. A malformed hash, or a password no
// hash could have been made from (over 72 bytes, NUL inside), never matches.
Result<bool> CheckPassword(std::string_view hash, std::string_view password);

}  // namespace palimor::auth

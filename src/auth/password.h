#pragma once

// bcrypt hashing through the system's crypt library.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace palimor::auth {

inline constexpr int kBcryptCost = 10;
// The costs a password check runs: every release so far has written 10,
// and cheaper hashes cost a login less. A higher kBcryptCost later raises
// the top only, so older hashes still check.
inline constexpr int kMinBcryptCost = 4;
inline constexpr int kMaxBcryptCost = kBcryptCost;
// bcrypt reads at most this many bytes; the library would cut the rest silently.
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::string_view kErrPasswordTooLong = "bcrypt: password length exceeds 72 bytes";

// Both hash on the process's hash pool (auth/hash_pool.h) and fail with
// Kind::Busy when it has too many waiting.
// A fresh "$2a$10$..." hash of password, or an error (too long, no salt, hasher failure).
Result<std::string> HashPassword(std::string_view password);
// True when password hashes to hash. A malformed hash, or a password no
// hash could have been made from (over 72 bytes, NUL inside), never matches.
// Nor does one that CheckHashSetting refuses: it is never hashed (the first
// refusal of each kind is logged).
Result<bool> CheckPassword(std::string_view hash, std::string_view password);
// Why hash names a method or cost other than those this server writes
// (bcrypt "$2a$", "$2b$" or "$2y$" at kMinBcryptCost..kMaxBcryptCost), Kind::Validation. The crypt
// library knows costlier ones (bcrypt up to 31, rounds of other methods),
// and a hash planted in a replicated account would make each login of it
// burn a core for minutes.
Result<void> CheckHashSetting(std::string_view hash);

}  // namespace palimor::auth

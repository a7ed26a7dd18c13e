#include "auth/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "auth/hash_pool.h"
#include "platform/log/log.h"
#include "platform/random/random.h"

namespace palimor::auth {

namespace {

// crypt_data is large (tens of KB): keep it off the stack, zeroed as the
// library requires on first use, and wiped before it is freed.
struct cryptScratch {
  cryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~cryptScratch() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// NULL with errno set on a hasher failure; Kind::Busy when the pool refused.
Result<const char*> pooledCrypt(const char* pw, const char* setting, crypt_data* data) {
  const char* out = nullptr;
  int err = 0;
  RETURN_IF_ERROR_RAW(DefaultHashPool().Run([&] {
    errno = 0;
    out = crypt_r(pw, setting, data);
    err = errno;
  }));
  errno = err;
  return out;
}

// Each reason once per process; a handful of kinds at most, so the set
// is capped only against a flood of odd hashes.
void logRefusedOnce(const std::string& reason) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  if (seen.size() >= 64 || !seen.insert(reason).second) return;
  platform::log::Print("auth: password check refused, the login fails: " + reason);
}

}  // namespace

Result<void> CheckHashSetting(std::string_view hash) {
  // The bcrypt variants differ only past 255-byte passwords, which are
  // refused anyway; hashes made by other tools come in all three.
  const bool bcrypt = hash.size() >= 4 && hash.starts_with("$2") && (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') &&
                      hash[3] == '$';
  if (!bcrypt) {
    // Only a method's id: the rest of a hash stays out of the log.
    const std::size_t end = hash.starts_with('$') ? hash.find('$', 1) : std::string_view::npos;
    if (end == std::string_view::npos || end > 16) {
      return Fail(Error::New("hash is not in the bcrypt form", Kind::Validation));
    }
    return Fail(Error::New("hash method " + Quote(hash.substr(0, end + 1)) + " is not bcrypt", Kind::Validation));
  }
  const std::string_view rest = hash.substr(4);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.size() < 3 || !digit(rest[0]) || !digit(rest[1]) || rest[2] != '$') {
    return Fail(Error::New("bcrypt hash without a two-digit cost", Kind::Validation));
  }
  const int cost = (rest[0] - '0') * 10 + (rest[1] - '0');
  if (cost < kMinBcryptCost || cost > kMaxBcryptCost) {
    return Fail(Error::New("bcrypt cost " + std::to_string(cost) + " is outside " + std::to_string(kMinBcryptCost) +
                               ".." + std::to_string(kMaxBcryptCost),
                           Kind::Validation));
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(Error::New(std::string(kErrPasswordTooLong), Kind::Validation));
  // The C interface stops at a NUL; a password with one would hash as a prefix.
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::New("bcrypt: password contains a NUL byte", Kind::Validation));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(Error::FromErrno(errno != 0 ? errno : EINVAL, "bcrypt: generate salt"));
  }
  std::string pw(password);
  cryptScratch scratch;
  errno = 0;
  auto out = pooledCrypt(pw.c_str(), setting, scratch.data.get());
  explicit_bzero(pw.data(), pw.size());
  if (!out) return Fail(out.error());
  if (*out == nullptr || (*out)[0] == '*') {
    return Fail(Error::FromErrno(errno != 0 ? errno : EINVAL, "bcrypt"));
  }
  return std::string(*out);
}

Result<bool> CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || hash[0] == '*') return false;
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  if (auto accepted = CheckHashSetting(hash); !accepted) {
    logRefusedOnce(accepted.error().Message());
    return false;
  }
  std::string h(hash);
  std::string pw(password);
  cryptScratch scratch;
  auto out = pooledCrypt(pw.c_str(), h.c_str(), scratch.data.get());
  explicit_bzero(pw.data(), pw.size());
  if (!out) return Fail(out.error());
  if (*out == nullptr || (*out)[0] == '*') return false;
  return platform::random::ConstantTimeEqual(*out, hash);
}

}  // namespace palimor::auth

#include "auth/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "auth/hash_pool.h"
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

}  // namespace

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

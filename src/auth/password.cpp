#include "auth/password.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/cpu/cpu.h"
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

// bcrypt burns a core for ~50 ms; letting every login run at once would
// starve the I/O threads and everything else. Half the cores this process
// may use stay free.
class hashGate {
 public:
  hashGate() : slots_(static_cast<unsigned>(std::max(1, platform::cpu::Usable() / 2))) {}
  void Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slots_ > 0; });
    --slots_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      ++slots_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned slots_;  // guarded by mu_
};

const char* gatedCrypt(const char* pw, const char* setting, crypt_data* data) {
  static hashGate gate;
  gate.Acquire();
  const char* out = crypt_r(pw, setting, data);
  gate.Release();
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
  const char* out = gatedCrypt(pw.c_str(), setting, scratch.data.get());
  explicit_bzero(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') {
    return Fail(Error::FromErrno(errno != 0 ? errno : EINVAL, "bcrypt"));
  }
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || hash[0] == '*') return false;
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  std::string h(hash);
  std::string pw(password);
  cryptScratch scratch;
  const char* out = gatedCrypt(pw.c_str(), h.c_str(), scratch.data.get());
  explicit_bzero(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return false;
  return platform::random::ConstantTimeEqual(out, hash);
}

}  // namespace palimor::auth

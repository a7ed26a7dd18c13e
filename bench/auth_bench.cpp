// User store costs: token checks under concurrency, and the bcrypt-bound
// account operations against a bare crypt call at the same cost.

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/store.h"
#include "platform/fs/fs.h"

namespace {

using palimor::auth::Session;
using palimor::auth::Store;
using palimor::auth::User;
namespace fs = palimor::platform::fs;

constexpr int kSessions = 10000;
// Stored for the 100 users of the session store. The benchmarks on that store only look up tokens,
// so this hash never has to match a password.
constexpr std::string_view kFakeHash = "$2a$10$abcdefghijklmnopqrstuuSsxC2yXJ0bbkHGE6B8ML4OwSK5JX4nG";

struct Env {
  std::string dir;
  std::unique_ptr<Store> store;     // 10,000 sessions
  std::unique_ptr<Store> accounts;  // a few accounts, no sessions
  std::vector<std::string> tokens;
};

// The function-local static is built once by the first caller, and other benchmark threads that
// arrive meanwhile wait for it. The object is never deleted, so references to it stay valid until
// the process ends.
Env& env() {
  static Env* e = [] {
    auto* out = new Env;
    out->dir = *fs::MakeTempDir("", "auth-bench-");
    out->store = std::move(*palimor::auth::NewStore(fs::Join(out->dir, "users.json")));
    std::vector<User> users;
    for (int i = 0; i < 100; ++i) users.push_back(User{"u" + std::to_string(i), std::string(kFakeHash), ""});
    std::vector<Session> sessions;
    for (int i = 0; i < kSessions; ++i) {
      char token[37];
      // The format yields 36 characters, and the buffer of 37 leaves room for the terminating
      // zero. For i = 1 the token is 00000001-0000-4000-8000-000000001eef, since 7919 is 1eef in
      // hex.
      std::snprintf(token, sizeof token, "%08x-0000-4000-8000-%012x", i, i * 7919);
      out->tokens.emplace_back(token);
      sessions.push_back(Session{token, "u" + std::to_string(i % 100), "2024-01-01T00:00:00Z", "2099-01-01T00:00:00Z"});
    }
    if (!out->store->ReplaceAllUsersAndSessions(users, sessions)) std::abort();
    // Account operations run on a store of ordinary size, so the file rewrite is not what is measured.
    out->accounts = std::move(*palimor::auth::NewStore(fs::Join(out->dir, "accounts/users.json")));
    if (!out->accounts->CreateUser("login", "correct horse battery")) std::abort();
    // Registered while the static is still being set up, but run only at exit, when env() simply
    // returns the finished object.
    std::atexit([] { (void)fs::RemoveAll(env().dir); });
    return out;
  }();
  return *e;
}

void BM_SessionFromToken(benchmark::State& state) {
  Env& e = env();
  // Threads start 1237 tokens apart and step by 7. As 7 and 10,000 share no factor, a thread goes
  // through all tokens before it meets one again: thread 1 reads 1237, 1244, 1251 and so on.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    auto s = e.store->SessionFromToken(e.tokens[i % kSessions]);
    if (!s) state.SkipWithError("token rejected");
    benchmark::DoNotOptimize(s);
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes the item rate show the combined throughput of the threads.
BENCHMARK(BM_SessionFromToken)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The reference for CreateUser: salt plus one hash.
void BM_BareBcryptHash(benchmark::State& state) {
  // crypt_r needs a zeroed work area before its first call, which make_unique provides; one area
  // then serves all passes.
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null pointer and length 0, the library draws the salt's random bytes itself. Cost 10
    // means 2^10 = 1024 rounds.
    crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting);
    benchmark::DoNotOptimize(crypt_r("correct horse battery", setting, data.get()));
  }
}
BENCHMARK(BM_BareBcryptHash)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_CreateUser(benchmark::State& state) {
  Env& e = env();
  // Static, so that names go on counting if the library calls this function again; starting over
  // at new0 would ask for an account that already exists.
  static std::atomic<int> next{0};
  for (auto _ : state) {
    auto u = e.accounts->CreateUser("new" + std::to_string(next++), "correct horse battery");
    if (!u) state.SkipWithError("create failed");
  }
}
// The fixed count also bounds how many accounts pile up in the shared store, whose size would
// otherwise grow with the chosen run length.
BENCHMARK(BM_CreateUser)->Unit(benchmark::kMillisecond)->Iterations(30);

// The reference for Authenticate: one hash against a stored setting.
void BM_BareBcryptCompare(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting);
  std::string hash = crypt_r("correct horse battery", setting, data.get());
  for (auto _ : state) {
    // A finished hash begins with its own prefix, cost and salt, so it can be passed as the
    // setting to repeat the same computation.
    benchmark::DoNotOptimize(crypt_r("correct horse battery", hash.c_str(), data.get()));
  }
}
BENCHMARK(BM_BareBcryptCompare)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Authenticate(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto u = e.accounts->Authenticate("login", "correct horse battery");
    if (!u) state.SkipWithError("login failed");
  }
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

// App installs from a remote release over loopback: the whole install
// (metadata, streamed download, unpacking, copy into the apps folder,
// manifest, registry) side by side with the system tar command unpacking the
// same archive from a local file, in the same run; read the figures as a
// ratio. Then the peak memory of one install, each in a fresh process, for a
// 5 MiB and a 50 MiB archive: streaming keeps it flat as archives grow.
//
// Usage: apps_bench [runs]   (default 9; prints medians)

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/installer.h"
#include "apps/registry.h"
#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/client/client.h"
#include "platform/fs/fs.h"
#include "platform/scope/scope.h"
#include "schemas/registry.h"

extern char** environ;

namespace {

namespace apps = palimor::apps;
namespace fs = palimor::platform::fs;
using palimor::testutil::ReleaseHost;
using palimor::platform::archive::testing::BuildTar;
using palimor::platform::archive::testing::TarEntry;

constexpr std::size_t kMiB = 1 << 20;
constexpr int kFiles = 500;

// An app of kFiles files (incompressible content, ten folders) whose archive
// is about totalBytes long.
std::string buildRelease(std::size_t totalBytes) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<TarEntry> entries;
  entries.emplace_back("bench-app/", '5');
  entries.emplace_back("bench-app/app.json", '0', R"({"name":"bench-app","appVersion":"1.0.0"})");
  const std::size_t each = totalBytes / kFiles;
  for (int i = 0; i < kFiles; ++i) {
    std::string content(each, '\0');
    for (std::size_t off = 0; off + 8 <= each; off += 8) {
      const std::uint64_t v = next();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, content.data() + off);
    }
    char name[64];
    std::snprintf(name, sizeof name, "bench-app/files/d%02d/f%03d.bin", i % 10, i);
    entries.emplace_back(name, '0', std::move(content));
  }
  return BuildTar(entries);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Home {
  std::string dir;
  std::unique_ptr<palimor::schemas::Registry> schemas;
  std::unique_ptr<apps::Registry> registry;
  std::unique_ptr<apps::Installer> installer;
};

Home openHome(const std::string& dir) {
  Home h;
  h.dir = dir;
  auto s = palimor::schemas::LoadRegistry(fs::Join(dir, "schemas"));
  auto r = apps::LoadRegistry(fs::Join(dir, "apps"));
  if (!s || !r) {
    std::fprintf(stderr, "open home %s failed\n", dir.c_str());
    std::exit(1);
  }
  h.schemas = std::move(*s);
  h.registry = std::move(*r);
  auto inst = apps::NewInstaller(fs::Join(dir, "apps"), fs::Join(dir, "schemas"), h.registry.get(), h.schemas.get());
  if (!inst) {
    std::fprintf(stderr, "installer: %s\n", inst.error().Message().c_str());
    std::exit(1);
  }
  h.installer = std::move(*inst);
  return h;
}

apps::InstallRequest requestFor(const std::string& url) {
  apps::InstallRequest req;
  req.Source.Type = "remote";
  req.Source.URL = url;
  return req;
}

// Runs argv to completion; returns its exit status.
int runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process's own high-water mark. (The rusage of a spawned child would
// also count the parent's memory it shared before exec.)
long peakRssKiB() {
  auto status = fs::ReadFile("/proc/self/status");
  if (!status) return -1;
  const std::size_t at = status->find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// The child side of a memory measurement: one install (or none, for the
// baseline) into a fresh home; the peak goes into home + ".rss".
int rssChild(const std::string& url, const std::string& home) {
  palimor::platform::client::GlobalInit();
  {
    Home h = openHome(home);
    if (url != "-") {
      auto r = h.installer->Install(requestFor(url));
      if (!r) {
        std::fprintf(stderr, "install: %s\n", r.error().Message().c_str());
        return 1;
      }
    }
  }
  return fs::WriteFile(home + ".rss", std::to_string(peakRssKiB()), fs::kFileMode) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--rss-child") return rssChild(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  palimor::platform::client::GlobalInit();

  auto work = fs::MakeTempDir("", "apps-bench-");
  if (!work) return 1;
  const std::string dir = *work;
  palimor::platform::ScopeExit removeWork([&] { (void)fs::RemoveAll(dir); });

  ReleaseHost host;
  auto publish = [&](const std::string& name, std::string archive) {
    const std::string url = host.URL("/" + name + ".tar.gz");
    host.Set("/" + name + ".json", {200, R"({"version":"1.0.0","download":")" + url + R"("})"});
    host.Set("/" + name + ".tar.gz", {200, std::move(archive)});
    return host.URL("/" + name + ".json");
  };

  const std::string small = buildRelease(5 * kMiB);
  const std::string archivePath = fs::Join(dir, "small.tar.gz");
  if (!fs::WriteFile(archivePath, small, fs::kFileMode)) return 1;
  const std::string smallURL = publish("small", small);

  // Side by side, interleaved so both see the same machine state.
  Home h = openHome(fs::Join(dir, "home"));
  std::vector<double> install;
  std::vector<double> tar;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms caches and is dropped
    auto start = std::chrono::steady_clock::now();
    auto r = h.installer->Install(requestFor(smallURL));
    const double t = secondsSince(start);
    if (!r) {
      std::fprintf(stderr, "install: %s\n", r.error().Message().c_str());
      return 1;
    }
    if (!h.installer->Uninstall("bench-app")) return 1;

    const std::string out = fs::Join(dir, "tar-" + std::to_string(i));
    if (!fs::MkdirAll(out)) return 1;
    start = std::chrono::steady_clock::now();
    const int rc = runChild({"tar", "-xzf", archivePath, "-C", out});
    const double tt = secondsSince(start);
    if (rc != 0) return 1;
    (void)fs::RemoveAll(out);
    if (i > 0) {
      install.push_back(t);
      tar.push_back(tt);
    }
  }
  const double mi = median(install);
  const double mt = median(tar);
  std::printf("archive: %.2f MiB, %d files, %d runs (medians)\n", static_cast<double>(small.size()) / kMiB,
              kFiles, runs);
  std::printf("install from loopback release: %8.2f ms\n", mi * 1000);
  std::printf("system tar -xzf (local file):  %8.2f ms\n", mt * 1000);
  std::printf("ratio install / tar:           %8.2f\n", mi / mt);

  // Peak memory, each install in a fresh process.
  const std::string large = buildRelease(50 * kMiB);
  const std::string largeURL = publish("large", large);
  const std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';
  struct Case {
    const char* label;
    std::string url;
    double mib;
  };
  const Case cases[] = {{"no install (baseline)", "-", 0},
                        {"install 5 MiB", smallURL, static_cast<double>(small.size()) / kMiB},
                        {"install 50 MiB", largeURL, static_cast<double>(large.size()) / kMiB}};
  int k = 0;
  for (const auto& c : cases) {
    std::vector<double> rss;
    for (int i = 0; i < 3; ++i) {
      const std::string home = fs::Join(dir, "rss-" + std::to_string(k++));
      if (runChild({exe, "--rss-child", c.url, home}) != 0) return 1;
      auto kib = fs::ReadFile(home + ".rss");
      if (!kib) return 1;
      (void)fs::RemoveAll(home);
      rss.push_back(std::strtod(kib->c_str(), nullptr) / 1024);
    }
    std::printf("peak RSS, %-22s (archive %6.2f MiB): %7.2f MiB\n", c.label, c.mib, median(rss));
  }
  return 0;
}

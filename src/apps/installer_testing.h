#pragma once

// Test fixture for the installer: a temporary home with its apps and
// schemas folders, a private TMPDIR (to prove nothing is put there), a
// release host, and helpers to publish apps remotely or as local folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "apps/installer.h"
#include "apps/pending_op.h"
#include "apps/registry.h"
#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/fs/fs.h"
#include "schemas/registry.h"

namespace palimor::apps::testing {

namespace fs = platform::fs;
using testutil::ReleaseHost;

using Files = std::map<std::string, std::string>;

inline std::string manifestJSON(const std::string& name, const std::string& version, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","appVersion":")" + version + R"(")" + extra + "}";
}

// A manifest at schema version 1.0.0 with the given collections members.
inline std::string withCollections(const std::string& name, const std::string& version,
                                   const std::string& collections) {
  return manifestJSON(name, version, R"(,"schemaVersion":"1.0.0","collections":{)" + collections + "}");
}

// A schema document with a version marker, so a registration is visible.
inline std::string schemaJSON(const std::string& version) {
  return R"({"version":")" + version + R"(","type":"object","properties":{"title":{"type":"string"}}})";
}

class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "apps-installer-test-");
    ASSERT_TRUE(d);
    home_ = *d;
    tmp_ = fs::Join(home_, "tmp");
    ASSERT_TRUE(fs::MkdirAll(tmp_));
    const char* old = ::getenv("TMPDIR");
    oldTmp_ = old != nullptr ? old : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    appsDir_ = fs::Join(home_, "apps");
    schemasDir_ = fs::Join(home_, "schemas");
    auto reg = LoadRegistry(appsDir_);
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
    auto sreg = schemas::LoadRegistry(schemasDir_);
    ASSERT_TRUE(sreg) << sreg.error().Message();
    schemaRegistry_ = std::move(*sreg);
    auto inst = NewInstaller(appsDir_, schemasDir_, registry_.get(), schemaRegistry_.get());
    ASSERT_TRUE(inst) << inst.error().Message();
    installer_ = std::move(*inst);
    platform::client::Options o;
    o.timeout = std::chrono::seconds(5);
    installer_->SetFetcher(NewArchiveFetcher(std::make_shared<const platform::client::Client>(o)));
  }

  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    (void)fs::RemoveAll(home_);
  }

  // Publishes files as release "version" of app "name" under a top folder;
  // returns the metadata document's URL.
  std::string publish(const std::string& name, const std::string& version, const Files& files) {
    std::vector<platform::archive::testing::TarEntry> entries;
    const std::string top = name + "-" + version + "/";
    entries.emplace_back(top, '5');
    for (const auto& [rel, content] : files) entries.emplace_back(top + rel, '0', content);
    return publishArchive(name, version, platform::archive::testing::BuildTar(entries));
  }

  std::string publishArchive(const std::string& name, const std::string& version, std::string archive,
                             ReleaseHost::Mode mode = ReleaseHost::Mode::Normal) {
    const std::string archivePath = "/" + name + "/" + version + ".tar.gz";
    host_.Set(archivePath, {200, std::move(archive), mode});
    host_.Set("/" + name + "/latest.json",
              {200, R"({"version":")" + version + R"(","notes":"release )" + version + R"(","published":"2024-05-01",)" +
                        R"("download":")" + host_.URL(archivePath) + R"("})"});
    return host_.URL("/" + name + "/latest.json");
  }

  // Writes files as a local source folder; returns its path.
  std::string localSource(const std::string& label, const Files& files) {
    const std::string root = fs::Join({home_, "sources", label});
    (void)fs::RemoveAll(root);
    for (const auto& [rel, content] : files) {
      const std::string p = fs::Join(root, rel);
      EXPECT_TRUE(fs::MkdirAll(p.substr(0, p.rfind('/'))));
      EXPECT_TRUE(fs::WriteFile(p, content, 0644));
    }
    return root;
  }

  InstallRequest remoteRequest(const std::string& url, const std::string& ns = "") {
    InstallRequest r;
    r.Namespace = ns;
    r.Source.URL = url;  // no type: remote
    return r;
  }
  InstallRequest localRequest(const std::string& path, const std::string& ns = "") {
    InstallRequest r;
    r.Namespace = ns;
    r.Source = InstallSource{"local", "", path};
    return r;
  }

  // Folder names left in a directory (empty when it is missing).
  std::vector<std::string> names(const std::string& dir) {
    auto r = fs::ReadDirNames(dir);
    return r ? *r : std::vector<std::string>{};
  }
  // What an operation left in the temporary folder, and the staging and
  // fetch folders it left in the apps folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& n : names(tmp_)) out.push_back(fs::Join(tmp_, n));
    for (const auto& n : names(appsDir_)) {
      if (n.starts_with(kStagingPrefix)) out.push_back(fs::Join(appsDir_, n));
    }
    return out;
  }
  // Nothing left behind by a refused install of ns.
  void expectNothingLeft(const std::string& ns) {
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "temporary folders left";
    EXPECT_FALSE(fs::Exists(fs::Join(appsDir_, ns))) << "app folder left";
    EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, ns))) << "schema folder left";
    EXPECT_FALSE(registry_->Get(ns)) << "registry entry left";
  }
  std::string read(const std::string& path) { return fs::ReadFile(path).value_or("<missing>"); }

  ReleaseHost host_;
  std::string home_, tmp_, oldTmp_, appsDir_, schemasDir_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<schemas::Registry> schemaRegistry_;
  std::unique_ptr<Installer> installer_;
};

}  // namespace palimor::apps::testing

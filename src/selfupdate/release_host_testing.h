/*
 * Gives update tests what they need to act as an HTTPS release host: a certificate authority with
 * a host certificate, release archives and release documents. The certificates and archives come
 * from the openssl and tar command line tools, so both must be on the path. pki makes its files on
 * first use and later calls share them, while makeArchive and releaseDoc build new bytes on each
 * call.
 */
#pragma once

// Test-only: a test CA made at run time for an HTTPS release host, and
// helpers to build release archives and documents.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "selfupdate/service.h"
#include "testutil/release_host.h"

namespace palimor::selfupdate::testing {

namespace fs = platform::fs;
using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

inline void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::WriteFile(path, data, 0755));
}

// Returns the wait status from system, not the plain exit code: on Linux a command that exits with
// 1 gives 256. Only 0 means success.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using ReleaseHost = testutil::ReleaseHost;

// A test CA and a host certificate for 127.0.0.1, made once per run.
struct Pki {
  std::string dir, ca, cert, key;
};

// Removes the folder at exit; made before the Pki, so it outlives it.
struct pkiFolder {
  std::string path;
  ~pkiFolder() {
    if (!path.empty()) (void)fs::RemoveAll(path);
  }
};

// Both statics are built once, on the first call, and an inline function has one set of them for
// the whole program.
inline const Pki& pki() {
  static pkiFolder folder;
  static const Pki p = [] {
    Pki k;
    auto d = fs::MakeTempDir("", "selfupdate-pki-");
    EXPECT_TRUE(d);
    k.dir = *d;
    folder.path = k.dir;
    k.ca = k.dir + "/ca.pem";
    k.cert = k.dir + "/host.pem";
    k.key = k.dir + "/host.key";
    EXPECT_TRUE(fs::WriteFile(k.dir + "/ca.cnf",
                              "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
                              "[dn]\nCN = Test Release CA\n"
                              "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                              "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n",
                              0644));
    // The client connects by address, and an address is matched against the IP entry of
    // subjectAltName, so the common name alone would not do.
    EXPECT_TRUE(fs::WriteFile(k.dir + "/host.ext",
                              "subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                              "extendedKeyUsage = serverAuth\n",
                              0644));
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cd = "cd " + k.dir + " && ";
    EXPECT_EQ(run(cd + "openssl req -x509 -config ca.cnf" + ec + " -keyout ca.key -out ca.pem -days 2"), 0);
    EXPECT_EQ(run(cd + "openssl req -new -config ca.cnf" + ec +
                  " -subj /CN=127.0.0.1 -keyout host.key -out host.csr"),
              0);
    // Signing needs the CA files and the request from the two commands before it. The extensions
    // are passed here because openssl does not copy them from a request by default.
    EXPECT_EQ(run(cd + "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       " -days 2 -extfile host.ext -out host.pem"),
              0);
    return k;
  }();
  return p;
}

// One file to pack: its path inside the archive and its bytes.
struct Packed {
  std::string name;
  std::string data;
};

// Packs the files in the given order and returns the archive's bytes. Names go to the shell in
// single quotes, so they must not contain one, and work must not contain spaces. With gzip false
// the result is a bare tar.
inline std::string makeArchive(const std::string& work, const std::vector<Packed>& files, bool gzip = true) {
  const std::string src = work + "/pack-src";
  EXPECT_TRUE(fs::RemoveAll(src));
  std::string names;
  for (const Packed& f : files) {
    const std::string p = src + "/" + f.name;
    EXPECT_TRUE(fs::MkdirAll(std::filesystem::path(p).parent_path().string()));
    EXPECT_TRUE(fs::WriteFile(p, f.data, 0755));
    names += " '" + f.name + "'";
  }
  const std::string out = work + "/pack.out";
  EXPECT_EQ(run(std::string("tar -") + (gzip ? "czf" : "cf") + " " + out + " -C " + src + names), 0);
  auto bytes = fs::ReadFile(out);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// The arguments are pasted in unescaped, so they must already be valid inside JSON strings. A
// non-empty extra has to begin with a comma, as in ,"sha256":{}.
inline std::string releaseDoc(std::string_view version, std::string_view url, std::string_view extra = "") {
  return std::string("{\"version\":\"") + std::string(version) + "\",\"published\":\"2024-05-01\"," +
         "\"notes\":\"faster\",\"downloads\":{\"" + platformKey() + "\":\"" + std::string(url) + "\"}" +
         std::string(extra) + "}";
}

}  // namespace palimor::selfupdate::testing

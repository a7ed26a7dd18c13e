#pragma once

// A scratch certificate authority for HTTPS tests, made with the openssl tool.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace palimor::platform::http::testing {

inline bool RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a certificate it signs for 127.0.0.1, in a scratch folder.
class TestPKI {
 public:
  TestPKI() {
    dir_ = std::filesystem::temp_directory_path() / ("palimor-tls-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~TestPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Makes CA `ca` (when new) and a leaf cert/key signed by it as cert.pem/key.pem.
  bool Issue(const std::string& ca) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!std::filesystem::exists(Path(ca + ".pem")) &&
        !RunQuiet("openssl req -x509 " + ec + " -keyout " + Path(ca + ".key") + " -out " + Path(ca + ".pem") +
             " -days 2 -subj /CN=" + ca)) {
      return false;
    }
    std::ofstream(Path("ext.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    return RunQuiet("openssl req " + ec + " -keyout " + Path("key.pem") + " -out " + Path("leaf.csr") +
               " -subj /CN=localhost") &&
           RunQuiet("openssl x509 -req -in " + Path("leaf.csr") + " -CA " + Path(ca + ".pem") + " -CAkey " +
               Path(ca + ".key") + " -CAcreateserial -days 2 -out " + Path("cert.pem") + " -extfile " +
               Path("ext.cnf"));
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

}  // namespace palimor::platform::http::testing

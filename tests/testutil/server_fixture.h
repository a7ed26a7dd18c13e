#pragma once

#include <functional>

// The real API server over real stores in a temporary home, served on
// 127.0.0.1 port 0.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "apps/installer.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/http/server.h"
#include "schemas/registry.h"
#include "selfupdate/service.h"
#include "storage/storage.h"
#include "syncstate/manager.h"
#include "testutil/http_client.h"
#include "testutil/temp_home.h"

namespace palimor::testutil {

struct TestServerOptions {
  bool devMode = false;
  // Builds the self-update service (tests point it at their release host).
  std::function<std::unique_ptr<selfupdate::Service>()> selfUpdate;
};

// Every store of a node, built in the order of start-up, and the listener.
class TestServer {
 public:
  explicit TestServer(TestServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const TempHome& Home() const { return home_; }
  std::string DataDir() const { return home_.Join("data"); }
  std::string BaseURL() const { return baseURL_; }
  HttpClient& Client() { return *client_; }

  storage::Storage& Storage() { return *storage_; }
  auth::Store& Users() { return *users_; }
  schemas::Registry& Schemas() { return *schemas_; }
  apps::Registry& Apps() { return *apps_; }
  apps::Installer& Installer() { return *installer_; }
  cluster::ConfigStore& Cluster() { return *cluster_; }
  syncstate::Manager& Sync() { return *sync_; }
  api::Server& Server() { return *server_; }

  // Registers an app entry with a fresh token and, for each collection, a
  // schema file (text) under the home's schemas folder. Returns the token.
  std::string AddApp(std::string_view ns, const std::map<std::string, std::string>& schemas);
  // Writes and registers (or replaces) one collection's schema.
  void PutSchema(std::string_view ns, std::string_view collection, std::string_view schema);
  // Creates the account directly in the store and logs in over HTTP; returns the token.
  std::string CreateUserAndLogin(std::string_view username, std::string_view password,
                                 std::string_view role = "admin");

  // Headers carrying a bearer session and an app token.
  static HeaderList Auth(std::string_view session, std::string_view appToken = {});

 private:
  TempHome home_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<auth::Store> users_;
  std::unique_ptr<schemas::Registry> schemas_;
  std::unique_ptr<apps::Registry> apps_;
  std::unique_ptr<apps::Installer> installer_;
  std::unique_ptr<cluster::ConfigStore> cluster_;
  std::unique_ptr<syncstate::Manager> sync_;
  std::unique_ptr<selfupdate::Service> selfUpdate_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<platform::http::Server> http_;
  std::string baseURL_;
  std::unique_ptr<HttpClient> client_;
};

// GoogleTest fixture over one TestServer.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { srv_ = std::make_unique<TestServer>(Options()); }
  void TearDown() override { srv_.reset(); }
  virtual TestServerOptions Options() const { return {}; }

  TestServer& Srv() { return *srv_; }
  HttpClient& Client() { return srv_->Client(); }

 private:
  std::unique_ptr<TestServer> srv_;
};

}  // namespace palimor::testutil

/*
 * Builds a whole node inside the test process and serves it over a real socket. The stores come
 * first, then the API server that is given pointers to them, then the listener and a client for
 * its port. Helpers that set up data work on the stores directly, while login goes through HTTP
 * like any client. Members are destroyed in reverse order of declaration, so the listener goes
 * before the API server, the server before the stores, and the temporary home last.
 */
#include "testutil/server_fixture.h"

#include <cstdlib>

#include "api/system_entity.h"
#include "platform/client/client.h"
#include "platform/fs/fs.h"
#include "platform/random/random.h"

namespace palimor::testutil {

namespace fs = platform::fs;

namespace {

// Aborts instead of returning null, because the constructor goes on to use each store and a failed
// one would leave nothing to test.
template <class T>
std::unique_ptr<T> must(Result<std::unique_ptr<T>> r, std::string_view what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Message();
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

TestServer::TestServer(TestServerOptions opts) {
  platform::client::GlobalInit();
  const std::string data = DataDir();
  storage_ = must(storage::Storage::New(data), "record store");
  users_ = must(auth::NewStore(fs::Join(data, "users.json")), "user store");
  schemas_ = must(schemas::LoadRegistry(home_.Join("schemas")), "schemas");
  apps_ = must(apps::LoadRegistry(home_.Join("apps")), "apps");
  installer_ = must(apps::NewInstaller(home_.Join("apps"), home_.Join("schemas"), apps_.get(),
                                       schemas_.get()),
                    "installer");
  cluster_ = must(cluster::LoadConfig(fs::Join({data, "sync", "config.json"})), "cluster config");
  sync_ = must(syncstate::NewManager(fs::Join(data, "sync"), ""), "sync state");
  // A test's own factory replaces the default service, which is then not built at all.
  selfUpdate_ = opts.selfUpdate ? opts.selfUpdate()
                                : must(selfupdate::NewService("", "0.2.0"), "self-update");
  // The server gets raw pointers; this object keeps ownership, so the stores must outlive server_.
  server_ = api::NewServer(storage_.get(), users_.get(), schemas_.get(), apps_.get(),
                           installer_.get(), cluster_.get(), sync_.get(), selfUpdate_.get(),
                           opts.devMode, "0.2.0");
  // Cheap requests on the connection's thread, as the server runs them.
  platform::http::ServerOptions httpOpts;
  httpOpts.runsInline = &api::Server::RunsInline;
  // Port 0 asks for any free port, so several servers can run side by side; the real number is
  // read back from Port() for the base URL.
  http_ = must(platform::http::Server::Listen("127.0.0.1:0", server_->AsHandler(), httpOpts), "listen");
  http_->Start();
  server_->MarkReady();
  baseURL_ = "http://127.0.0.1:" + std::to_string(http_->Port());
  client_ = std::make_unique<HttpClient>(baseURL_);
}

TestServer::~TestServer() {
  // Shut down while the server and the stores still exist, so that requests in progress can
  // finish; it is given up to 5 s.
  if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
}

void TestServer::PutSchema(std::string_view ns, std::string_view collection,
                           std::string_view schema) {
  // For namespace "notes" and collection "items" this is schemas/notes/items.schema.json under the
  // home.
  const std::string rel =
      "schemas/" + std::string(ns) + "/" + std::string(collection) + ".schema.json";
  // The file must be there before the registration, which is given its path.
  home_.WriteFile(rel, schema);
  auto r = schemas_->RegisterSchemaFromPath(std::string(ns), std::string(collection),
                                            home_.Join(rel));
  if (!r) ADD_FAILURE() << "register schema: " << r.error().Message();
}

std::string TestServer::AddApp(std::string_view ns,
                               const std::map<std::string, std::string>& schemas) {
  apps::Metadata m;
  m.Name = std::string(ns);
  m.AppVersion = "1.0.0";
  m.SchemaVersion = "1";
  m.Namespace = std::string(ns);
  m.Path = home_.Join("apps/" + std::string(ns));
  for (const auto& [c, s] : schemas) {
    m.Collections.push_back(c);
    // Each schema is registered before the app entry that lists its collection is added.
    PutSchema(ns, c, s);
  }
  auto token = platform::random::Token32();
  if (!token) ADD_FAILURE() << token.error().Message();
  // If no token could be made, the failure is recorded and the app is added with an empty one.
  m.AppToken = token ? *token : "";
  if (auto r = apps_->Add(m); !r) ADD_FAILURE() << "add app: " << r.error().Message();
  return m.AppToken;
}

std::string TestServer::CreateUserAndLogin(std::string_view username, std::string_view password,
                                           std::string_view role) {
  // The event is recorded only when the account was created. Either failure is noted and the login
  // is still tried, so its result shows up as well.
  if (auto u = users_->CreateUser(username, password, role); !u) {
    ADD_FAILURE() << "create user: " << u.error().Message();
  } else if (auto e = server_->recordEntityEvent(api::kEntityUsers, username); !e) {
    // Logged as the account route would, so that peers learn of it.
    ADD_FAILURE() << "record user: " << e.error().Message();
  }
  platform::json::Object body;
  body["username"] = username;
  body["password"] = password;
  HttpReply r = client_->Do("POST", "/api/auth/login", platform::json::Marshal(body));
  // An empty token is returned on a failed login; Auth then leaves out the Authorization header.
  if (r.status != 200) {
    ADD_FAILURE() << "login: " << r.status << " " << r.body;
    return {};
  }
  auto v = r.JSON();
  return std::string(v.at("token").as_string());
}

// An empty argument gives no header at all, not one with an empty value, so a test can send a
// request without a session or without an app token.
HeaderList TestServer::Auth(std::string_view session, std::string_view appToken) {
  HeaderList h;
  if (!session.empty()) h.emplace_back("Authorization", "Bearer " + std::string(session));
  if (!appToken.empty()) h.emplace_back("X-App-Token", std::string(appToken));
  return h;
}

}  // namespace palimor::testutil

#include "api/server.h"
#include "schemas/registry.h"

namespace palimor::api {

void Server::handleListRecords(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("group"));
  const std::string collection(r.Param("collection"));
  auto records = storage_->ListRecords(ns, collection);
  if (!records) {
    writeServerError(w, records.error());
    return;
  }
  const std::string version = schemas_->Version(ns, collection);
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("records");
    jw.BeginArray();
    for (const auto& rec : *records) storage::WriteRecord(jw, rec);
    jw.EndArray();
    jw.Key("schemaVersion");
    jw.String(version);
    jw.EndObject();
  });
}

}  // namespace palimor::api

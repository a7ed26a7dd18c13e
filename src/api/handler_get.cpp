/*
 * Reads one record by group, collection and id without taking the record's lock, and tells a
 * missing record (404) from a failed read.
 */
#include "api/server.h"

namespace palimor::api {

void Server::handleGetRecord(http::ResponseWriter& w, http::Request& r) {
  auto record = storage_->GetRecord(r.Param("group"), r.Param("collection"), r.Param("id"));
  if (!record) {
    if (record.error().Is(Kind::NotExist)) {
      writeError(w, 404, kErrRecordNotFound);
    } else {
      writeServerError(w, record.error());
    }
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) { storage::WriteRecord(jw, *record); });
}

}  // namespace palimor::api

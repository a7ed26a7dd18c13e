/*
 * Stores a new record. The body is decoded and its data checked against the collection's schema
 * before a record is built under a fresh UUID and committed, so a request refused with 400 has
 * written nothing. The stored record is the 201 reply, which is how the client learns its id.
 */
#include "api/records.h"
#include "api/server.h"
#include "platform/random/random.h"
#include "platform/timefmt/timefmt.h"
#include "schemas/registry.h"

namespace palimor::api {

std::string recordTimestamp() {
  return platform::timefmt::FormatRFC3339Local(platform::timefmt::Clock::now());
}

void Server::handleCreateRecord(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("group"));
  const std::string collection(r.Param("collection"));

  auto req = decodeWriteRequest(r);
  if (!req) {
    writeError(w, 400, req.error().Message());
    return;
  }
  if (auto v = schemas_->Validate(ns, collection, req->data); !v) {
    writeError(w, 400, v.error().Message());
    return;
  }

  // One clock reading serves both stamps, so CreatedAt and UpdatedAt start out equal.
  const std::string now = recordTimestamp();
  const std::string id = platform::random::NewUUID();
  storage::Record record;
  record.ID = id;
  record.Data = std::move(req->data);
  record.metadata.CreatedAt = now;
  record.metadata.UpdatedAt = now;
  record.metadata.SchemaVersion = schemas_->Version(ns, collection);

  {
    // A fresh id has no other writer; the lock keeps the rule of every write.
    std::lock_guard lock(recordLock(ns, collection, id));
    if (auto c = commitRecord(ns, collection, id, &record); !c) {
      writeServerError(w, c.error());
      return;
    }
  }
  writeJSONWith(w, 201, [&](json::Writer& jw) { storage::WriteRecord(jw, record); });
}

}  // namespace palimor::api

#include "api/records.h"
#include "api/server.h"
#include "schemas/registry.h"

namespace palimor::api {

namespace {

// Top-level keys of patch replace stored ones; nested values are replaced
// whole; a null is stored as null.
void mergeData(json::Object& stored, const json::Object& patch) {
  for (const auto& kv : patch) stored[kv.key()] = kv.value();
}

}  // namespace

void Server::handleUpdateRecord(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("group"));
  const std::string collection(r.Param("collection"));
  const std::string id(r.Param("id"));

  // A missing record answers 404 before its body is looked at.
  if (auto existing = storage_->GetRecord(ns, collection, id); !existing) {
    if (existing.error().Is(Kind::NotExist)) {
      writeError(w, 404, kErrRecordNotFound);
    } else {
      writeServerError(w, existing.error());
    }
    return;
  }

  auto req = decodeWriteRequest(r);
  if (!req) {
    writeError(w, 400, req.error().Message());
    return;
  }

  const std::string now = recordTimestamp();
  storage::Record record;
  {
    // Read, merge and save under the record's lock (taken after the body is
    // read, so a slow client holds nobody up): concurrent updates all survive
    // and their events follow the order of the saves.
    std::lock_guard lock(recordLock(ns, collection, id));
    auto stored = storage_->GetRecord(ns, collection, id);
    if (!stored) {
      if (stored.error().Is(Kind::NotExist)) {
        writeError(w, 404, kErrRecordNotFound);
      } else {
        writeServerError(w, stored.error());
      }
      return;
    }
    json::Object data = stored->Data ? std::move(*stored->Data) : json::Object();
    mergeData(data, req->data);
    if (auto v = schemas_->Validate(ns, collection, data); !v) {
      writeError(w, 400, v.error().Message());
      return;
    }
    record.ID = id;
    record.Data = std::move(data);
    record.metadata = std::move(stored->metadata);
    record.metadata.UpdatedAt = now;
    if (auto c = commitRecord(ns, collection, id, &record); !c) {
      writeServerError(w, c.error());
      return;
    }
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) { storage::WriteRecord(jw, record); });
}

}  // namespace palimor::api

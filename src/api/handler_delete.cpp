/*
 * Deletes by marking rather than erasing: the record is loaded, stamped with one time in both
 * DeletedAt and UpdatedAt, and committed as a write.
 */
#include "api/records.h"
#include "api/server.h"

namespace palimor::api {

void Server::handleDeleteRecord(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("group"));
  const std::string collection(r.Param("collection"));
  const std::string id(r.Param("id"));
  const std::string now = recordTimestamp();

  // Held from the read to the commit: another holder's change in between would be overwritten by
  // this older copy.
  std::lock_guard lock(recordLock(ns, collection, id));
  auto record = storage_->GetRecord(ns, collection, id);
  if (!record) {
    if (record.error().Is(Kind::NotExist)) {
      writeError(w, 404, kErrRecordNotFound);
    } else {
      writeServerError(w, record.error());
    }
    return;
  }
  record->metadata.DeletedAt = now;
  record->metadata.UpdatedAt = now;
  if (auto c = commitRecord(ns, collection, id, &*record); !c) {
    writeServerError(w, c.error());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace palimor::api

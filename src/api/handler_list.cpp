/*
 * Lists a collection in one of two ways. If the request has a limit, cursor, sort or where
 * parameter, these become a page request answered from the index, with a "next" cursor in the
 * reply. Otherwise every record storage lists is returned at once, with the collection's schema
 * version instead of a cursor.
 */
#include <charconv>

#include "api/server.h"
#include "schemas/registry.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrLimit = "invalid limit: must be an integer from 1 to 1000";
constexpr std::string_view kErrWhere = "invalid where: must be a JSON object";
constexpr std::string_view kErrCursorSort = "invalid cursor: it was made for another sort";

bool usesQuery(const http::Request& r) {
  return r.HasQuery("limit") || r.HasQuery("cursor") || r.HasQuery("sort") || r.HasQuery("where");
}

// The page request of the query parameters; a bad one is a Validation
// error whose text names the parameter.
Result<query::PageRequest> pageRequestOf(const http::Request& r) {
  query::PageRequest req;
  if (r.HasQuery("limit")) {
    const std::string raw = r.Query("limit");
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    // The whole text must be a number: "10x" parses as 10 but stops at the x and is refused, as
    // are an empty value, "-1" and one too large for the type.
    if (ec != std::errc() || p != raw.data() + raw.size() || n < 1 || n > query::kMaxLimit) {
      return Fail(Error::New(std::string(kErrLimit), Kind::Validation));
    }
    req.limit = n;
  }
  if (r.HasQuery("sort")) {
    ASSIGN_OR_RETURN_RAW(req.sort, query::ParseSort(r.Query("sort")));
  }
  if (r.HasQuery("cursor")) {
    ASSIGN_OR_RETURN_RAW(query::Cursor c, query::DecodeCursor(r.Query("cursor")));
    // Needs the sort parsed above. A cursor sent without a sort is compared with the default one,
    // so a client paging a sorted list must repeat the sort with each cursor.
    if (!(c.sort == req.sort)) return Fail(Error::New(std::string(kErrCursorSort), Kind::Validation));
    req.after = std::move(c);
  }
  if (r.HasQuery("where")) {
    auto v = json::Parse(r.Query("where"));
    if (!v || !v->is_object()) return Fail(Error::New(std::string(kErrWhere), Kind::Validation));
    req.where = std::move(v->get_object());
  }
  return req;
}

}  // namespace

void Server::handleListRecords(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("group"));
  const std::string collection(r.Param("collection"));
  if (usesQuery(r)) {
    auto req = pageRequestOf(r);
    if (!req) {
      writeError(w, 400, req.error().Message());
      return;
    }
    auto page = index_->Query(ns, collection, *req);
    if (!page) {
      writeServerError(w, page.error());
      return;
    }
    writeJSONWith(w, 200, [&](json::Writer& jw) {
      jw.BeginObject();
      jw.Key("records");
      jw.BeginArray();
      // Written as it stands, with no encoding: compact must already be valid JSON.
      for (const auto& e : page->records) jw.Raw(e->compact);
      jw.EndArray();
      // The key is present on every page; null means there is no cursor to go on from.
      jw.Key("next");
      if (page->next) {
        jw.String(*page->next);
      } else {
        jw.Null();
      }
      jw.EndObject();
    });
    return;
  }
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

#include "auth/user.h"

#include <string_view>
#include <vector>

namespace palimor::auth {

namespace json = platform::json;

namespace {

std::string_view kindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(std::string_view what, const json::Value& v, std::string_view want) {
  return Error::New("cannot decode " + std::string(kindName(v)) + " into " + std::string(want) + " " +
                        std::string(what),
                    Kind::Invalid);
}

// Fills out from obj[name] when it holds a string; absent or null keep it.
Result<void> stringField(const json::Object& obj, std::string_view name, std::string& out) {
  const json::Value* f = json::FindField(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_string()) return Fail(typeError("field " + std::string(name), *f, "string"));
  out.assign(f->get_string().data(), f->get_string().size());
  return {};
}

template <class T, class F>
Result<std::vector<T>> decodeList(const json::Value* v, std::string_view what, F decodeOne) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(typeError(what, *v, "list"));
  out.reserve(v->get_array().size());
  for (const json::Value& e : v->get_array()) {
    ASSIGN_OR_RETURN_RAW(T item, decodeOne(e));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

PublicUser ToPublic(const User& u) { return PublicUser{u.Username, u.CreatedAt}; }

void WriteJSON(json::Writer& w, const User& u) {
  w.BeginObject();
  w.Key("username");
  w.String(u.Username);
  w.Key("passwordHash");
  w.String(u.PasswordHash);
  w.Key("createdAt");
  w.String(u.CreatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const PublicUser& u) {
  w.BeginObject();
  w.Key("username");
  w.String(u.Username);
  w.Key("createdAt");
  w.String(u.CreatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("token");
  w.String(s.Token);
  w.Key("username");
  w.String(s.Username);
  w.Key("createdAt");
  w.String(s.CreatedAt);
  w.Key("expiresAt");
  w.String(s.ExpiresAt);
  w.EndObject();
}

Result<User> DecodeUser(const json::Value& v) {
  User u;
  if (v.is_null()) return u;
  if (!v.is_object()) return Fail(typeError("user", v, "object"));
  const json::Object& o = v.get_object();
  RETURN_IF_ERROR_RAW(stringField(o, "username", u.Username));
  RETURN_IF_ERROR_RAW(stringField(o, "passwordHash", u.PasswordHash));
  RETURN_IF_ERROR_RAW(stringField(o, "createdAt", u.CreatedAt));
  return u;
}

Result<Session> DecodeSession(const json::Value& v) {
  Session s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(typeError("session", v, "object"));
  const json::Object& o = v.get_object();
  RETURN_IF_ERROR_RAW(stringField(o, "token", s.Token));
  RETURN_IF_ERROR_RAW(stringField(o, "username", s.Username));
  RETURN_IF_ERROR_RAW(stringField(o, "createdAt", s.CreatedAt));
  RETURN_IF_ERROR_RAW(stringField(o, "expiresAt", s.ExpiresAt));
  return s;
}

Result<std::vector<User>> DecodeUsers(const json::Value* v) {
  return decodeList<User>(v, "users", [](const json::Value& e) { return DecodeUser(e); });
}

Result<std::vector<Session>> DecodeSessions(const json::Value* v) {
  return decodeList<Session>(v, "sessions", [](const json::Value& e) { return DecodeSession(e); });
}

}  // namespace palimor::auth

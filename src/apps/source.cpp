/*
 * Checks where an app is to be installed from and puts its content into a destination folder. A
 * local source is a folder that is walked recursively; a remote one takes two requests, first for
 * a JSON document, then for the tar.gz it names. The second request runs on its own thread and
 * feeds a bounded pipe while the calling thread unpacks from it, and the two share a status and an
 * outcome guarded by a mutex. Failures travel up as Result values, mostly wrapped with the step at
 * hand. Fetch expects the type to be filled in already and does not run Validate itself.
 */
#include "apps/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/archive/pipe.h"
#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace palimor::apps {

namespace json = platform::json;
namespace fs = platform::fs;
namespace text = platform::text;
namespace client = platform::client;
namespace archive = platform::archive;

namespace {

struct ParsedURL {
  std::string text;  // the reference's text form, scheme lower-cased
  std::string scheme;
  std::string host;  // with any ":port"
};

Result<ParsedURL> parseURL(std::string_view raw) {
  ASSIGN_OR_RETURN_RAW(platform::url::URL u, platform::url::ParseURL(raw));
  return ParsedURL{u.String(), u.Scheme, u.Host};
}

// The remote body stays out of the error: a source pointing at an internal
// address must not read that address's reply back to the caller. The log
// keeps its start for whoever runs the node.
std::string statusText(std::string_view what, int status, std::string_view body) {
  // The cut to 200 bytes comes before the trim, so the logged part can be shorter than that but
  // never longer.
  std::string_view shown = text::TrimSpace(body.substr(0, kMaxErrorBodyBytes));
  platform::log::Print(std::string(what) + ": status " + std::to_string(status) + ", body " + Quote(shown));
  return std::string(what) + ": unexpected status " + std::to_string(status);
}

}  // namespace

void InstallSource::normalize() {
  // Has to run before Validate() or Fetch(), since both refuse an empty type.
  if (Type.empty()) Type = "remote";
}

Result<void> InstallSource::Validate() const {
  if (Type.empty()) return Fail(Error::New("source type is required"));
  if (Type == "local") {
    if (text::TrimSpace(Path).empty()) return Fail(Error::New("source.path is required for local source"));
    return {};
  }
  if (Type == "remote") {
    if (text::TrimSpace(URL).empty()) return Fail(Error::New("source.url is required for remote source"));
    // Only the form of the URL is checked here; no request is made.
    RETURN_IF_ERROR(validateHTTPURL(URL), "source.url");
    return {};
  }
  return Fail(Error::New("unsupported source type " + Quote(Type)));
}

Result<std::string> normalizeURL(std::string_view raw) {
  ASSIGN_OR_RETURN_RAW(ParsedURL u, parseURL(raw));
  return u.text;
}

Result<void> validateHTTPURL(std::string_view raw) {
  raw = text::TrimSpace(raw);
  if (raw.empty()) return Fail(Error::New("url is required"));
  ASSIGN_OR_RETURN(ParsedURL u, parseURL(raw), "parse url");
  // A reference such as "//host/x" has no scheme and is judged as https. "host/x" also passes this
  // step but then fails for want of a host, because all of it is a path.
  std::string scheme = u.scheme.empty() ? std::string("https") : u.scheme;
  if (scheme != "https" && scheme != "http") return Fail(Error::New("unsupported url scheme " + scheme));
  if (u.host.empty()) return Fail(Error::New("url host is required"));
  return {};
}

std::shared_ptr<const client::Client> newDefaultClient() {
  client::Options opts;
  opts.timeout = std::chrono::seconds(60);
  return std::make_shared<const client::Client>(opts);
}

std::unique_ptr<archiveFetcher> NewArchiveFetcher(std::shared_ptr<const client::Client> c, archive::Limits limits) {
  // The replacement is needed because the archive transfer calls client_ directly, without a null
  // check of its own.
  if (!c) c = newDefaultClient();
  return std::make_unique<archiveFetcher>(std::move(c), limits);
}

Result<void> archiveFetcher::Fetch(const InstallSource& source, const std::string& dest) const {
  if (source.Type == "local") return copyLocalSource(source.Path, dest);
  if (source.Type == "remote") return fetchRemoteArchive(source, dest);
  return Fail(Error::New("unsupported source type " + Quote(source.Type)));
}

Result<remoteRelease> decodeRemoteRelease(std::string_view body) {
  // A document longer than this loses its tail, so it normally ends in the middle of a value and
  // fails to parse.
  if (body.size() > kMaxMetadataBytes) body = body.substr(0, kMaxMetadataBytes);
  ASSIGN_OR_RETURN(json::Value v, json::Parse(body), "decode metadata");
  if (v.is_null()) v = json::Object();  // null leaves every field empty
  if (!v.is_object()) return Fail(json::TypeError(v, "", "release metadata").Wrap("decode metadata"));
  const json::Object& o = v.get_object();
  remoteRelease rel;
  RETURN_IF_ERROR(json::ReadString(o, "version", rel.Version), "decode metadata");
  RETURN_IF_ERROR(json::ReadString(o, "download", rel.Download), "decode metadata");
  RETURN_IF_ERROR(json::ReadString(o, "notes", rel.Notes), "decode metadata");
  RETURN_IF_ERROR(json::ReadString(o, "published", rel.Published), "decode metadata");
  rel.Download = std::string(text::TrimSpace(rel.Download));
  // The download address is the one field that must be present; an empty version, notes or
  // published date is accepted.
  if (rel.Download.empty()) return Fail(Error::New("metadata missing download url"));
  return rel;
}

Result<remoteRelease> fetchRemoteRelease(const client::Client* c, const InstallSource& source) {
  // Keeps the default client alive until the function returns, as c is only a raw pointer to it.
  std::shared_ptr<const client::Client> own;
  if (c == nullptr) {
    own = newDefaultClient();
    c = own.get();
  }
  const std::string url(text::TrimSpace(source.URL));
  RETURN_IF_ERROR(validateHTTPURL(url), "invalid release url");

  // Zero means that no headers have arrived; the error handling after the request relies on this.
  int status = 0;
  std::string body;
  bool capped = false;
  client::Request req;
  req.url = url;
  req.onStatus = [&](int s) {
    status = s;
    return true;
  };
  // Only the first 1 MiB of a document (the start of an error reply) is
  // read; the rest of the transfer is dropped.
  req.onBody = [&](std::string_view chunk) {
    const std::size_t limit = status == 200 ? kMaxMetadataBytes : kMaxErrorBodyBytes;
    // body never grows past limit, so the subtraction cannot wrap. With 150 bytes of an error
    // reply held, a 100-byte chunk adds 50 and reaches the limit of 200.
    body.append(chunk.substr(0, limit - body.size()));
    if (body.size() >= limit) {
      capped = true;
      return false;
    }
    return true;
  };
  auto resp = c->Do(req);
  // Stopping at the limit makes the client report a cancelled request, which is expected here. A
  // cancellation without the cap, or another error after it, still counts as a failure.
  if (!resp && !(capped && resp.error().Is(Kind::Canceled))) {
    // Once the headers are in, the exchange itself succeeded: a body that
    // breaks off is a failure to read the document, and an error reply is
    // reported by its status with whatever part of its body arrived.
    if (status == 0) return Fail(resp.error().Wrap("download release metadata"));
    if (status == 200) return Fail(resp.error().Wrap("read metadata").Wrap("parse release metadata"));
  }
  if (status != 200) return Fail(Error::New(statusText("download release metadata", status, body)));

  ASSIGN_OR_RETURN(remoteRelease rel, decodeRemoteRelease(body), "parse release metadata");
  // The normalized text is what gets validated and stored, so the archive request later uses
  // exactly the address that was checked.
  ASSIGN_OR_RETURN(std::string download, normalizeURL(text::TrimSpace(rel.Download)), "parse download url");
  RETURN_IF_ERROR(validateHTTPURL(download), "invalid download url");
  rel.Download = std::move(download);
  return rel;
}

Result<void> extractTarGz(archive::ChunkSource reader, const std::string& dest, const archive::Limits& limits) {
  return archive::ExtractTarGz(std::move(reader), dest, limits);
}

Result<void> archiveFetcher::fetchRemoteArchive(const InstallSource& source, const std::string& dest) const {
  ASSIGN_OR_RETURN_RAW(remoteRelease rel, fetchRemoteRelease(client_.get(), source));

  // The transfer runs on its own thread and hands the body over through a
  // bounded pipe, so the archive streams into the unpacker.
  archive::ChunkPipe pipe(1 << 20);
  // Lets the calling thread end the transfer when unpacking finishes or fails before the body
  // does.
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool statusKnown = false;         // guarded by mu
  bool transferDone = false;        // guarded by mu
  int status = 0;                   // guarded by mu
  std::optional<Error> transferErr;  // guarded by mu
  std::string errBody;              // written by the transfer thread only

  client::Request req;
  req.url = rel.Download;
  req.stop = stop.get_token();
  int seenStatus = 0;  // the transfer thread's own copy
  req.onStatus = [&](int s) {
    seenStatus = s;
    std::lock_guard lock(mu);
    status = s;
    statusKnown = true;
    // Wakes the caller as soon as the status is in, so that it can start unpacking while the body
    // is still arriving.
    cv.notify_all();
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    // An error reply never enters the pipe. Its start is kept for the log, and returning false at
    // 200 bytes ends the transfer.
    if (seenStatus != 200) {
      errBody.append(chunk.substr(0, kMaxErrorBodyBytes - errBody.size()));
      return errBody.size() < kMaxErrorBodyBytes;
    }
    return pipe.Push(chunk);
  };

  // Declared after everything the lambda captures by reference, so even an early exit would join
  // the thread before those locals are destroyed.
  std::jthread transfer([&] {
    auto r = client_->Do(req);
    std::optional<Error> err;
    if (!r) err = r.error();
    {
      std::lock_guard lock(mu);
      transferErr = err;
      transferDone = true;
      cv.notify_all();
    }
    // Passes the outcome to the reading side, so that a broken transfer does not look like a
    // normal end of the stream.
    pipe.Finish(err);
  });

  {
    std::unique_lock lock(mu);
    // Both flags are needed: a failed connection brings no status, and waiting for that alone
    // would never end. The predicate also covers a notification sent before the wait began.
    cv.wait(lock, [&] { return statusKnown || transferDone; });
    if (!statusKnown) {
      lock.unlock();
      transfer.join();
      if (!transferErr) return Fail(Error::New("download archive: no response"));
      return Fail(transferErr->Wrap("download archive"));
    }
  }
  if (status != 200) {
    // errBody has no lock, so it may be read only after the join has ordered the other thread's
    // writes before this point.
    transfer.join();
    return Fail(Error::New(statusText("download archive", status, errBody)));
  }

  // A transfer that breaks off after the headers reaches the unpacker as a
  // failed read of the stream, so its error is the cause of the result.
  auto res = extractTarGz(pipe.Source(), dest, limits_);
  // After a failed unpack the transfer may still have data to push. Closing the reading side and
  // requesting a stop come before the join, which could otherwise last until the body ends or the
  // request times out.
  pipe.CloseReader();
  stop.request_stop();
  transfer.join();
  return res;
}

Result<void> copyLocalSource(std::string_view path, const std::string& dest) {
  std::string p = fs::Clean(text::TrimSpace(path));
  // A relative path is taken from the working directory of the process: "apps/x" under /srv
  // becomes /srv/apps/x.
  if (!p.starts_with('/')) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return Fail(Error::FromErrno(errno, "getwd").Wrap("resolve local path"));
    }
    p = fs::Join(buf, p);
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", p).Wrap("stat local path"));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("local path " + p + " is not a directory"));
  return copyDir(p, dest);
}

bool isGitPath(std::string_view rel) {
  // Only the first component counts, and it must match in full: ".git/HEAD" is a git path, while
  // "a/.git" and ".gitignore" are not.
  const std::size_t slash = rel.find('/');
  return (slash == std::string_view::npos ? rel : rel.substr(0, slash)) == ".git";
}

namespace {

// A symbolic link is copied as a link when what it names stays inside the
// app folder, whether or not that exists yet; the real location counts,
// links along the way followed.
Result<void> copyLink(const std::string& src, const std::string& dst, const std::string& rel) {
  const std::string from = fs::Join(src, rel);
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(from, ec);
  if (ec) return Fail(Error::FromCode(ec, "readlink", from));
  const auto outside = [&] {
    return Fail(Error::New("symbolic link " + Quote(rel) + " points outside the app folder: " +
                               Quote(target.string()),
                           Kind::Validation));
  };
  // An absolute target is refused even when it lies inside the folder, since the copied link would
  // still name the source tree.
  if (target.is_absolute() || target.empty()) return outside();
  const std::filesystem::path root = std::filesystem::canonical(src, ec);
  if (ec) return Fail(Error::FromCode(ec, "resolve", src));
  // A relative target starts from the folder that holds the link, not from the app folder. The
  // weak form accepts a path whose last parts do not exist yet.
  const std::filesystem::path real =
      std::filesystem::weakly_canonical(std::filesystem::path(from).parent_path() / target, ec);
  if (ec) return Fail(Error::FromCode(ec, "resolve", from));
  // Paths are compared component by component, so the target is inside only if all of root is
  // matched. For root /srv/app, /srv/app/site passes, while /srv/app2 differs at its last
  // component.
  const auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end()) return outside();
  const std::string to = fs::Join(dst, rel);
  // The link keeps its original relative text, so the copy points into dst and not back to src.
  // symlink fails if the name already exists.
  if (::symlink(target.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "symlink", to));
  return {};
}

// src and dst stay the same through the recursion and only rel grows. That keeps the .git test and
// the link check relative to the top of the app folder.
Result<void> copyTree(const std::string& src, const std::string& dst, const std::string& rel) {
  const std::string dir = rel.empty() ? src : fs::Join(src, rel);
  ASSIGN_OR_RETURN_RAW(auto names, fs::ReadDirNames(dir));
  for (const auto& name : names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (isGitPath(childRel)) continue;
    const std::string from = fs::Join(src, childRel);
    struct stat st {};
    // lstat does not follow links. With stat, a link to "." would look like a folder and be walked
    // again and again.
    if (::lstat(from.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", from));
    if (S_ISDIR(st.st_mode)) {
      // The folder is made before its entries are visited, so empty folders are copied too and
      // copyLink finds its parent in place.
      RETURN_IF_ERROR_RAW(fs::MkdirAll(fs::Join(dst, childRel), fs::kDirMode));
      RETURN_IF_ERROR_RAW(copyTree(src, dst, childRel));
    } else if (S_ISLNK(st.st_mode)) {
      RETURN_IF_ERROR_RAW(copyLink(src, dst, childRel));
    } else {
      RETURN_IF_ERROR_RAW(copyFile(from, fs::Join(dst, childRel)));
    }
  }
  return {};
}

}  // namespace

Result<void> copyDir(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", src));
  // copyTree creates only what lies below dst, so dst itself has to be made here.
  RETURN_IF_ERROR_RAW(fs::MkdirAll(dst, fs::kDirMode));
  if (!S_ISDIR(st.st_mode)) return {};
  return copyTree(src, dst, "");
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  // The whole file is held in memory while it is copied.
  ASSIGN_OR_RETURN_RAW(std::string data, fs::ReadFile(src));
  const std::size_t slash = dst.rfind('/');
  // A slash at position 0, as in "/file", leaves only the root as parent, and there is nothing to
  // create.
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR_RAW(fs::MkdirAll(dst.substr(0, slash), fs::kDirMode));
  // A fixed mode is used, so permission bits of the source file, such as the executable one, are
  // not carried over.
  return fs::WriteFile(dst, data, fs::kFileMode);
}

}  // namespace palimor::apps

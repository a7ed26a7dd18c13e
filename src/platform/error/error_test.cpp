/*
 * Pins down how Quote escapes a string and how an Error keeps its identity while callers wrap it.
 * The chain tests send one sentinel up through the small helper functions, each adding its own
 * prefix, then ask the outermost error for its message, kinds, cause and origin. Text grows at the
 * front, while Is and Find still reach what lies underneath.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace palimor {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    // Held as std::string because one input contains a NUL byte, where a C string would end.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"My_App", R"("My_App")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"tab\tx", R"("tab\tx")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE6\x97\xA5", "\"\xE6\x97\xA5\""},
      {"a\xFF", R"("a\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xD8\x9C", R"("\u061c")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xEF\xBF\xB0", R"("\ufff0")"},
      {"\xF1\x80\x80\x80", R"("\U00040000")"},
      {"\xF0\xA0\x80\x80", "\"\xF0\xA0\x80\x80\""},
      {"../../evil", R"("../../evil")"},
      {" ", R"(" ")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

const Error kErrSentinel = Error::New("sentinel", Kind::Validation);

Result<int> failing() { return Fail(kErrSentinel.Wrap("inner step")); }
Result<int> propagating() {
  ASSIGN_OR_RETURN(int v, failing(), "outer step");
  return v + 1;
}
// Passes a Result<int> failure on as Result<void>, so the chain must survive a change of value
// type.
Result<void> propagatingVoid() {
  RETURN_IF_ERROR(propagating(), "top");
  return {};
}

TEST(ErrorChain, WrapKeepsKindAndSentinelReachable) {
  auto r = propagatingVoid();
  ASSERT_FALSE(r);
  const Error& e = r.error();
  EXPECT_EQ(e.Message(), "top: outer step: inner step: sentinel");
  EXPECT_TRUE(e.Is(Kind::Validation));
  EXPECT_FALSE(e.Is(Kind::NotExist));
  EXPECT_TRUE(e.Is(kErrSentinel));
  // A different error with the same text and kind is not the sentinel.
  EXPECT_FALSE(e.Is(Error::New("sentinel", Kind::Validation)));
  // The outermost link was added by a plain wrap and has no kind of its own; Is finds Validation
  // further down.
  EXPECT_EQ(e.GetKind(), Kind::Other);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "outer step: inner step: sentinel");
  EXPECT_FALSE(Error::New("x").Is(Error()));

  // WrapKind adds a second kind without hiding the first, so both match afterwards.
  Error k = ErrNotExist.WrapKind("load", Kind::Invalid);
  EXPECT_EQ(k.Message(), "load: file does not exist");
  EXPECT_TRUE(k.Is(Kind::Invalid));
  EXPECT_TRUE(k.Is(Kind::NotExist));
  EXPECT_TRUE(k.Is(ErrNotExist));
}

TEST(ErrorChain, ErrnoTextsAndKinds) {
  Error e = Error::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(e.Is(Kind::NotExist));
  EXPECT_TRUE(Error::FromErrno(EEXIST, "mkdir", "d").Is(Kind::Exist));
  EXPECT_TRUE(Error::FromErrno(EACCES, "open", "f").Is(Kind::Permission));
  EXPECT_EQ(Error::FromErrno(EACCES, "open", "f").Message(), "open f: permission denied");
  Error c = Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory), "stat", "p");
  EXPECT_EQ(c.Message(), "stat p: no such file or directory");
  EXPECT_TRUE(c.Wrap("read config").Is(Kind::NotExist));
}

struct Detail {
  int code;
};

TEST(ErrorChain, PayloadFoundThroughWraps) {
  Error e = Error::WithPayload<Detail>("bad", Kind::Validation, std::make_shared<const Detail>(Detail{42}));
  Error w = e.Wrap("a").Wrap("b");
  auto d = w.Find<Detail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 42);
  EXPECT_EQ(Error::New("plain").Find<Detail>(), nullptr);
}

}  // namespace
}  // namespace palimor

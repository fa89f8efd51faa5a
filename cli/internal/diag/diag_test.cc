// The diagnostics log: its lines and what they never show, the bound and
// the rotation, several processes on one file, and a log that cannot be
// written.

#include "diag/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/temp_files.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::readFile;

// 2026-12-17T21:30:00.123Z
constexpr std::int64_t sampleTime = 1797543000123;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));  // a line without its end: torn
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(DiagLine, Shape) {
  EXPECT_EQ(
      "2026-12-17T21:30:00.123Z 4242 request method=tools/call id=7 status=200 ms=12 sent=183",
      diag::formatLine(sampleTime, 4242, "request",
                       {{"method", "tools/call"},
                        {"id", "7"},
                        {"status", 200},
                        {"ms", 12L},
                        {"sent", std::size_t{183}}}));
  EXPECT_EQ("1970-01-01T00:00:00.000Z 1 exit cause=eof status=0",
            diag::formatLine(0, 1, "exit", {{"cause", "eof"}, {"status", 0}}));
  // An absent field is left out; an empty text is shown empty.
  EXPECT_EQ("2026-12-17T21:30:00.123Z 9 config source=desktop id=",
            diag::formatLine(sampleTime, 9, "config",
                             {{"source", "desktop"}, diag::maybe("origin", ""), {"id", ""}}));
}

// Values from outside never reach the log as they came: credentials and
// queries leave URLs, and every byte that could break a line or a field
// is escaped.
TEST(DiagLine, Redaction) {
  struct row {
    diag::field f;
    std::string shown;
  };
  const std::string longValue(100, 'a');
  const row rows[] = {
      {diag::url("desktop", "http://user:pa55word@127.0.0.1:29979/base?token=s3cret#frag"),
       "desktop=http://127.0.0.1:29979/base"},
      {diag::url("desktop", "http://127.0.0.1:29979?token=s3cret"),
       "desktop=http://127.0.0.1:29979"},
      // A password with "/", "?" and "#" in it, which no parser reads as one.
      {diag::url("origin", "https://me:pa/ss?wo#rd@example.org:8443/x"),
       "origin=https://example.org:8443/x"},
      {diag::url("origin", "https://example.org"), "origin=https://example.org"},
      {diag::url("origin", "http://h/\r\nX-Evil: 1"), "origin=http://h/\\x0d\\x0aX-Evil:\\x201"},
      {{"method", "tools/call\r\nexit cause=forged"},
       "method=tools/call\\x0d\\x0aexit\\x20cause\\x3dforged"},
      {{"id", "\"a\x01\xff=b\\\" "}, "id=\"a\\x01\\xff\\x3db\\x5c\"\\x20"},
      {{"method", longValue}, "method=" + std::string(64, 'a')},
      {{"id", std::string_view("\0\t", 2)}, "id=\\x00\\x09"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    const std::string line = diag::formatLine(sampleTime, 1, "e", {r.f});
    EXPECT_EQ("2026-12-17T21:30:00.123Z 1 e " + r.shown, line);
    for (const char* secret : {"pa55word", "s3cret", "frag", "user", "\r", "\n", "wo#rd"}) {
      EXPECT_EQ(std::string::npos, line.find(secret)) << secret;
    }
  }
}

TEST(DiagFailureKind, Words) {
  auto failure = [](auto set) {
    http::failure f;
    set(f);
    return f;
  };
  struct row {
    http::failure f;
    std::string_view kind;
  };
  const row rows[] = {
      {failure([](http::failure& f) { f.kind = http::failureKind::timeout; }), "timeout"},
      {failure([](http::failure& f) { f.kind = http::failureKind::nameResolution; }),
       "name-resolution"},
      {failure([](http::failure& f) { f.kind = http::failureKind::badURL; }), "bad-url"},
      {failure([](http::failure& f) { f.kind = http::failureKind::badHeader; }), "bad-header"},
      {failure([](http::failure& f) {
         f.kind = http::failureKind::reset;
         f.readingBody = true;
       }),
       "reset"},
      {failure([](http::failure& f) {
         f.kind = http::failureKind::connectTimeout;
         f.text = "connection attempt timed out after 30000 ms";
       }),
       "connect-timeout"},
      {failure([](http::failure& f) {
         f.kind = http::failureKind::refused;
         f.text = "Post \"http://127.0.0.1:1/mcp\": connection refused";
       }),
       "refused"},
      {failure([](http::failure& f) {
         f.kind = http::failureKind::connecting;
         f.text = "network is down";
       }),
       "unreachable"},
      {failure([](http::failure& f) {
         f.readingBody = true;
         f.text = "unexpected EOF";
       }),
       "failed"},
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(r.kind, diag::failureKind(r.f));
  }
}

TEST(DiagLog, DisabledWritesNothing) {
  diag::log off("");
  EXPECT_FALSE(off.enabled());
  off.event("start", {{"version", "1"}});
}

TEST(DiagLog, AppendsLinesToTheFile) {
  testutil::tempDir dir("quzel-diag-");
  const fs::path file = dir.path / "quzel.log";
  { std::ofstream(file, std::ios::binary) << "earlier line\n"; }
  diag::log log(file.string());
  ASSERT_TRUE(log.enabled());
  log.event("start", {{"version", "0.0.1"}, diag::url("desktop", "http://u:pw@h:1/?q")});
  log.event("exit", {{"cause", "eof"}, {"status", 0}});
  std::vector<std::string> lines = linesOf(readFile(file));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("earlier line", lines[0]);
  const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ )");
  EXPECT_TRUE(std::regex_search(lines[1], head, std::regex_constants::match_continuous));
  EXPECT_TRUE(lines[1].ends_with(" start version=0.0.1 desktop=http://h:1/")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" exit cause=eof status=0")) << lines[2];
}

// Past the bound the file moves to ".1", replacing an older one, and a new
// file begins; neither ever holds more than the bound.
TEST(DiagLog, RotatesAtTheBound) {
  testutil::tempDir dir("quzel-diag-");
  const fs::path file = dir.path / "quzel.log";
  const std::string pad(60, 'x');
  // Each line is exactly 100 bytes; two fit under the bound of 250.
  auto lineSize = [&](int n) {
    return diag::formatLine(sampleTime, 1, "e", {{"n", n}, {"pad", pad}}).size() + 1;
  };
  ASSERT_EQ(lineSize(1), lineSize(5));
  const std::uint64_t bound = 2 * lineSize(1) + 10;
  diag::log log(file.string(), bound);
  for (int n = 1; n <= 5; ++n) log.event("e", {{"n", n}, {"pad", pad}});
  std::vector<std::string> now = linesOf(readFile(file));
  std::vector<std::string> older = linesOf(readFile(file.string() + ".1"));
  ASSERT_EQ(1u, now.size());
  ASSERT_EQ(2u, older.size());
  EXPECT_NE(std::string::npos, now[0].find(" e n=5 "));
  EXPECT_NE(std::string::npos, older[0].find(" e n=3 "));
  EXPECT_NE(std::string::npos, older[1].find(" e n=4 "));
  EXPECT_FALSE(fs::exists(file.string() + ".2"));
  EXPECT_LE(fs::file_size(file), bound);
  EXPECT_LE(fs::file_size(file.string() + ".1"), bound);
}

// A writer whose file another writer has rotated away follows to the new
// file instead of growing the old one or rotating again.
TEST(DiagLog, FollowsARotationByAnotherWriter) {
  testutil::tempDir dir("quzel-diag-");
  const fs::path file = dir.path / "quzel.log";
  const std::string pad(60, 'x');
  const std::uint64_t bound =
      2 * (diag::formatLine(sampleTime, 1, "e", {{"n", 1}, {"pad", pad}}).size() + 1) + 10;
  diag::log a(file.string(), bound);
  diag::log b(file.string(), bound);
  a.event("e", {{"n", 1}, {"pad", pad}});
  b.event("e", {{"n", 2}, {"pad", pad}});
  a.event("e", {{"n", 3}, {"pad", pad}});  // rotates: .1 holds 1 and 2
  b.event("e", {{"n", 4}, {"pad", pad}});  // b's file is .1 now, and full
  std::vector<std::string> now = linesOf(readFile(file));
  std::vector<std::string> older = linesOf(readFile(file.string() + ".1"));
  ASSERT_EQ(2u, older.size());
  ASSERT_EQ(2u, now.size());
  EXPECT_NE(std::string::npos, older[0].find(" e n=1 "));
  EXPECT_NE(std::string::npos, older[1].find(" e n=2 "));
  EXPECT_NE(std::string::npos, now[0].find(" e n=3 "));
  EXPECT_NE(std::string::npos, now[1].find(" e n=4 "));
}

// Two processes log many lines each to one file at once: every line is
// whole, and each process's lines are all there, in order.
TEST(DiagLog, TwoProcessesAppendToOneFile) {
  testutil::tempDir dir("quzel-diag-");
  const fs::path file = dir.path / "shared.log";
  constexpr int perChild = 3000;
  {
    testutil::childProcess one({DIAG_CHILD, file.string(), "one", std::to_string(perChild)});
    testutil::childProcess two({DIAG_CHILD, file.string(), "two", std::to_string(perChild)});
    EXPECT_EQ(0, one.wait(120s));
    EXPECT_EQ(0, two.wait(120s));
    EXPECT_EQ("", one.errorOutput());
    EXPECT_EQ("", two.errorOutput());
  }
  const std::regex whole(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ line child=(one|two) n=(\d+) pad=p{64} end=x)");
  std::map<std::string, int> next{{"one", 0}, {"two", 0}};
  std::size_t count = 0;
  for (const std::string& line : linesOf(readFile(file))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_EQ(next[m[1]], std::stoi(m[2])) << line;
    next[m[1]] = std::stoi(m[2]) + 1;
    ++count;
  }
  EXPECT_EQ(2u * perChild, count);
  EXPECT_EQ(perChild, next["one"]);
  EXPECT_EQ(perChild, next["two"]);
}

// A log that cannot be opened, or whose writes fail, is said once on
// standard error; the process goes on and ends as usual.
TEST(DiagLog, UnwritableSaidOnce) {
  testutil::tempDir dir("quzel-diag-");
  std::vector<std::string> settings = {(dir.path / "missing" / "quzel.log").string(),
                                       dir.path.string()};
  if (fs::exists("/dev/full")) settings.push_back("/dev/full");  // opens, then fails to write
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    testutil::runResult got = testutil::run({DIAG_CHILD, setting, "t", "50"}, "");
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.out);
    // The reason is the system's own words.
    const std::string said = "quzel: cannot write the log " + setting + ": ";
    EXPECT_TRUE(got.err.starts_with(said)) << got.err;
    EXPECT_GT(got.err.size(), said.size() + 1) << got.err;
    EXPECT_EQ(1, std::count(got.err.begin(), got.err.end(), '\n')) << got.err;
    EXPECT_TRUE(got.err.ends_with("\n"));
  }
  if (fs::exists("/dev/full")) {
    EXPECT_EQ("quzel: cannot write the log /dev/full: No space left on device\n",
              testutil::run({DIAG_CHILD, "/dev/full", "t", "5"}, "").err);
  }
}

// "-" writes the lines to standard error, and nothing else.
TEST(DiagLog, StandardError) {
  testutil::runResult got = testutil::run({DIAG_CHILD, "-", "e", "3"}, "");
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("", got.out);
  std::vector<std::string> lines = linesOf(got.err);
  ASSERT_EQ(3u, lines.size()) << got.err;
  EXPECT_TRUE(lines[2].ends_with(" line child=e n=2 pad=" + std::string(64, 'p') + " end=x"));
}

}  // namespace
}  // namespace quzel

// The walker, compare and copy engine and `bramblewick-sync verify` against real lighttpd
// WebDAV servers: a tree copied onto an empty mirror, a mirror edited from outside found and
// repaired, the cases where verify cannot compare, and servers that ask for a login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "replication/mirror_replay.h"
#include "settings/settings.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"
#include "support/webdav_server.h"
#include "sync/copy.h"
#include "upstream/http_auth.h"

namespace bramblewick {
namespace {

using test::TempDir;
using test::WebDavLogin;
using test::WebDavServer;

constexpr auto kProgramLimit = std::chrono::seconds(60);

struct SyncRun {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

std::string SyncProgram() { return std::string(test::BinaryDir()) + "/bramblewick-sync"; }

SyncRun RunSync(const std::vector<std::string>& arguments, std::string program = SyncProgram()) {
  TempDir dir;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::ChildProcess child;
  SyncRun run;
  if (!child.Start(argv, dir.File("output"))) return run;
  run.exitCode = child.WaitForExit(kProgramLimit);
  run.output = test::ReadFile(dir.File("output"));
  return run;
}

// Bytes that differ from one position to the next, so a moved or changed byte shows.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

void Put(const std::string& root, const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
  ASSERT_TRUE(test::WriteFile(root + path, bytes)) << path;
}

// A PROPPATCH sent by hand (not through the code under test); `update` is the inside of
// D:propertyupdate. Expects every property to be accepted.
void Proppatch(const WebDavServer& server, const std::string& target, const std::string& update,
               const std::string& authorization = "") {
  const std::string body =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\">" + update + "</D:propertyupdate>";
  auto answer = test::Exchange(server.port(),
                               "PROPPATCH " + target + " HTTP/1.1\r\nHost: " + server.Address() +
                                   "\r\nContent-Type: application/xml\r\n" + authorization +
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body,
                               "PROPPATCH");
  ASSERT_TRUE(answer.has_value()) << target;
  // lighttpd answers a PROPPATCH whose every property was accepted with 204.
  ASSERT_TRUE(answer->head.find(" 207 ") != std::string::npos ||
              answer->head.find(" 204 ") != std::string::npos)
      << target << "\n"
      << answer->raw();
  EXPECT_EQ(answer->body.find("HTTP/1.1 4"), std::string::npos) << target << "\n" << answer->raw();
}

// One set instruction per property: lighttpd reads only the first property of a prop.
std::string Set(const std::vector<std::string>& properties) {
  std::string update;
  for (const std::string& property : properties) {
    update += "<D:set><D:prop>" + property + "</D:prop></D:set>";
  }
  return update;
}

const char kUnicodeDir[] = "/x y";
const char kUnicodeFile[] = "/x y/\xC3\xBC \xC3\xB1.txt";  // "ü ñ.txt"
const char kUnicodeFileTarget[] = "/x%20y/%C3%BC%20%C3%B1.txt";

// A tree on the primary: nested collections, an empty one, files of 0 bytes to a few MiB and one
// larger, dead properties on files and on a collection, names with spaces and non-ASCII bytes.
void BuildTree(const WebDavServer& primary, const std::string& authorization = "") {
  const std::string& root = primary.root();
  Put(root, "/docs/empty.txt", "");
  Put(root, "/docs/nested/deep/small.bin", Pattern(100 * 1024, 1));
  Put(root, "/docs/nested/mid.bin", Pattern(3 * 1024 * 1024 + 3, 2));
  Put(root, kUnicodeFile, "a name with a space and two non-ASCII letters\n");
  Put(root, "/big/large.bin", Pattern(24 * 1024 * 1024 + 1, 3));
  std::filesystem::create_directories(root + "/empty dir");
  Proppatch(
      primary, "/docs/empty.txt",
      Set({"<a:color xmlns:a=\"urn:a\">red</a:color>", "<b:note xmlns:b=\"urn:b\">kept</b:note>"}),
      authorization);
  Proppatch(primary, "/x%20y/", Set({"<a:owner xmlns:a=\"urn:a\">\xC3\xA9quipe</a:owner>"}),
            authorization);
  Proppatch(primary, kUnicodeFileTarget, Set({"<c:tag xmlns:c=\"urn:c\">t</c:tag>"}),
            authorization);
}

std::string SettingsFile(const TempDir& dir, const std::string& primary,
                         const std::vector<std::string>& mirrors, const std::string& more = "") {
  std::string text = "<Bramblewick>\n  <Proxy Server=\"" + primary + "\"/>\n";
  for (const std::string& mirror : mirrors) text += "  <Proxy Server=\"" + mirror + "\"/>\n";
  text += more + "</Bramblewick>\n";
  const std::string path = dir.File("Bramblewick.setting");
  EXPECT_TRUE(test::WriteFile(path, text));
  return path;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(primary_.running()) << primary_.Diagnostics();
    ASSERT_TRUE(mirror_.running()) << mirror_.Diagnostics();
    primaryDav_.entry = primary_.Address();
    mirrorDav_.entry = mirror_.Address();
  }

  WebDavServer primary_;
  WebDavServer mirror_;
  DavServer primaryDav_;
  DavServer mirrorDav_;
  TempDir dir_;
};

TEST_F(SyncTest, CopiesATreeOntoAnEmptyMirrorAndRepairsOutsideEdits) {
  BuildTree(primary_);
  const std::string settings = SettingsFile(dir_, primary_.Address(), {mirror_.Address()});
  const std::string m = mirror_.Address();

  // Each path is repaired inside its own guard, one at a time.
  std::vector<std::string> locked;
  int held = 0;
  int mostHeld = 0;
  CopyOptions options;
  options.lockPath = [&](const std::string& path) {
    locked.push_back(path);
    mostHeld = std::max(mostHeld, ++held);
    return PathGuard(nullptr, [&held](void*) { --held; });
  };
  CopyReport report;
  std::string error;
  ASSERT_TRUE(MakeMirrorEqual(primaryDav_, mirrorDav_, options, &report, &error)) << error;
  EXPECT_EQ(test::TreeDifference(test::ReadTree(primary_.root()), test::ReadTree(mirror_.root())),
            "");
  EXPECT_EQ(report.collectionsCreated, 6u);  // docs, docs/nested, its deep, x y, big, empty dir
  EXPECT_EQ(report.filesCopied, 5u);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(mostHeld, 1);
  EXPECT_NE(std::find(locked.begin(), locked.end(), kUnicodeFile), locked.end());
  // The root's own live properties differ (dates, ETags) but are never compared.
  SyncRun equal = RunSync({"--settings", settings, "verify", "--content"});
  EXPECT_EQ(equal.exitCode, 0) << equal.output;
  EXPECT_NE(equal.output.find(m + " equals the primary " + primary_.Address()), std::string::npos)
      << equal.output;

  // Edited from outside: bytes changed at the same size, an extra file and an extra collection
  // with a file in it, a property removed.
  std::string small = Pattern(100 * 1024, 1);
  small[5000] = static_cast<char>(small[5000] ^ 0x5A);
  Put(mirror_.root(), "/docs/nested/deep/small.bin", small);
  Put(mirror_.root(), "/extra.txt", "not on the primary");
  Put(mirror_.root(), "/extra dir/inside.txt", "neither");
  Proppatch(mirror_, "/docs/empty.txt",
            "<D:remove><D:prop><b:note xmlns:b=\"urn:b\"/></D:prop></D:remove>");

  SyncRun sizes = RunSync({"--settings", settings, "verify"});
  EXPECT_EQ(sizes.exitCode, 1) << sizes.output;
  for (const std::string& line : {m + " extra /extra dir/\n", m + " extra /extra dir/inside.txt\n",
                                  m + " extra /extra.txt\n", m + " properties /docs/empty.txt\n"}) {
    EXPECT_NE(sizes.output.find(line), std::string::npos) << line << "in:\n" << sizes.output;
  }
  EXPECT_EQ(sizes.output.find(" bytes /"), std::string::npos) << sizes.output;

  SyncRun content = RunSync({"--settings", settings, "verify", "--content", "--mirror", m});
  EXPECT_EQ(content.exitCode, 1) << content.output;
  EXPECT_NE(content.output.find(m + " bytes /docs/nested/deep/small.bin\n"), std::string::npos)
      << content.output;
  EXPECT_NE(content.output.find(m + " differs from the primary " + primary_.Address() +
                                ": 5 differences (3 extra, 1 bytes, 1 properties)"),
            std::string::npos)
      << content.output;

  report = CopyReport{};
  ASSERT_TRUE(MakeMirrorEqual(primaryDav_, mirrorDav_, CopyOptions{}, &report, &error)) << error;
  EXPECT_EQ(report.filesCopied, 1u);
  EXPECT_EQ(report.pathsDeleted, 2u);  // the extra file, and the collection with what it held
  EXPECT_EQ(report.propertiesUpdated, 1u);
  SyncRun repaired = RunSync({"--settings", settings, "verify", "--content"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.output;
  EXPECT_EQ(test::TreeDifference(test::ReadTree(primary_.root()), test::ReadTree(mirror_.root())),
            "");
}

// One file's bytes from a scripted primary onto a real mirror, by each way of copying: through
// memory (a small file, one that has grown past the memory copy since it was read), streamed
// (whole; cut short; longer or shorter than read; gone). A streamed GET that goes wrong cuts
// the PUT at once, so the mirror never takes part of a body and nothing waits for a time-out.
TEST_F(SyncTest, CopiesAFileThroughMemoryOrStreamedAndNeverLeavesPartOfIt) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string big = Pattern(3 * kMiB, 7);
  const std::string grown = Pattern(2 * kMiB, 8);
  auto ok = [](const std::string& body, uint64_t announced) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string reply;
    uint64_t size;  // as the primary was read
    FileCopyResult result;
    std::string onMirror;  // empty: no file there
    const char* failure;   // a text the failure holds
  };
  const Case cases[] = {
      {"small", ok("tiny", 4), 4, FileCopyResult::kCopied, "tiny", ""},
      {"grown past memory", ok(grown, grown.size()), 100, FileCopyResult::kCopied, grown, ""},
      {"streamed", ok(big, big.size()), big.size(), FileCopyResult::kCopied, big, ""},
      {"cut short", ok(big.substr(0, 2 * kMiB), big.size()), big.size(), FileCopyResult::kFailed,
       "", "GET"},
      {"longer than read", ok(big, big.size()), 2 * kMiB, FileCopyResult::kFailed, "", "changed"},
      {"shorter than read", ok(grown, grown.size()), big.size(), FileCopyResult::kFailed, "",
       "changed"},
      {"gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", big.size(),
       FileCopyResult::kGone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer primary(test::Reply(c.reply));
    DavServer from;
    from.entry = primary.Entry();
    std::filesystem::remove(mirror_.root() + "/copied.bin");
    uint64_t copied = 0;
    std::string failure;
    auto start = std::chrono::steady_clock::now();
    FileCopyResult result =
        CopyFileBytes(from, mirrorDav_, "/", "/copied.bin", c.size, "", &copied, &failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result, c.result) << failure;
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    if (c.onMirror.empty()) {
      EXPECT_FALSE(std::filesystem::exists(mirror_.root() + "/copied.bin"));
    } else {
      EXPECT_EQ(copied, c.onMirror.size());
      EXPECT_TRUE(test::ReadFile(mirror_.root() + "/copied.bin") == c.onMirror);
    }
  }
}

// A large file spliced socket to socket, with scripted servers on both sides to see what the
// mirror got: the PUT's head and the exact body; a primary that closes mid-body cuts the PUT's
// connection before its body is whole and names the cause; a mirror that refuses before it
// reads is reported without a wait; a chunked GET is still copied, by the threaded stream.
TEST(SplicedCopy, TheMirrorGetsTheWholeBodyOrACutConnection) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string big = Pattern(3 * kMiB, 9);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < big.size(); at += kMiB) {
    chunked += "100000\r\n" + big.substr(at, kMiB) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string primaryReply;
    std::string mirrorReply;
    bool mirrorReads;  // the mirror reads the whole request before it answers
    FileCopyResult result;
    std::vector<const char*> failure;  // texts the failure holds
    bool whole;                        // the mirror received the whole body
  };
  const Case cases[] = {
      {"whole", ok + big, created, true, FileCopyResult::kCopied, {}, true},
      {"primary closes mid-body",
       ok + big.substr(0, 2 * kMiB),
       created,
       true,
       FileCopyResult::kFailed,
       {" GET /copied.bin: 200 OK (the body was cut short after 2097152 of 3145728 bytes: "
        "splice from 127.0.0.1:",
        ": connection closed)"},
       false},
      {"mirror refuses before the body",
       ok + big,
       "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\n\r\n",
       false,
       FileCopyResult::kFailed,
       {" PUT /copied.bin: 507 Insufficient Storage"},
       true},
      {"chunked", chunked, created, true, FileCopyResult::kCopied, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer primary(test::Reply(c.primaryReply));
    test::ScriptedServer mirror(test::Reply(c.mirrorReply), c.mirrorReads);
    DavServer from, to;
    from.entry = primary.Entry();
    to.entry = mirror.Entry();
    uint64_t copied = 0;
    std::string failure;
    auto start = std::chrono::steady_clock::now();
    FileCopyResult result =
        CopyFileBytes(from, to, "/", "/copied.bin", big.size(), "", &copied, &failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result, c.result) << failure;
    for (const char* text : c.failure) EXPECT_NE(failure.find(text), std::string::npos) << failure;
    ASSERT_TRUE(mirror.WaitForConnections(1, 10000));
    // A mirror that answered first records the rest of the request as it drains it.
    std::vector<std::string> received = mirror.Received();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         c.whole && received.size() == 1 && received[0].size() < big.size() &&
         std::chrono::steady_clock::now() < until;
         received = mirror.Received()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(received.size(), 1u);
    const std::string head = "PUT /copied.bin HTTP/1.1\r\nHost: " + mirror.Entry() +
                             "\r\nContent-Length: 3145728\r\n\r\n";
    ASSERT_EQ(received[0].substr(0, head.size()), head);
    std::string body = received[0].substr(head.size());
    if (c.whole) {
      EXPECT_TRUE(body == big) << body.size() << " bytes";
    } else {
      EXPECT_LT(body.size(), big.size());
    }
  }
}

// A stop while the primary holds back the rest of a spliced body ends the copy at once: the
// PUT's connection is cut with its body short, and the failure says the copy was stopped.
TEST(SplicedCopy, AStopCutsItShort) {
  constexpr size_t kMiB = 1 << 20;
  const std::string big = Pattern(3 * kMiB, 10);
  test::ScriptedServer primary(
      {test::ScriptPiece{"HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" +
                         big.substr(0, kMiB)},
       test::ScriptPiece{big.substr(kMiB), 30000}});
  test::ScriptedServer mirror(test::Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  InterruptibleSocket socket;
  StopSignal stop;
  StopWatchState state{&socket, &stop};
  SocketWatch watch = MakeStopWatch(&state);
  DavServer from, to;
  from.entry = primary.Entry();
  from.watch = &watch;
  to.entry = mirror.Entry();
  std::thread stopper([&] {
    test::WaitUntil([&] {
      std::vector<std::string> received = mirror.Received();
      return !received.empty() && received[0].size() > kMiB;
    });
    stop.RequestStop();
    socket.Interrupt();
  });
  uint64_t copied = 0;
  std::string failure;
  auto start = std::chrono::steady_clock::now();
  FileCopyResult result =
      CopyFileBytes(from, to, "/", "/copied.bin", big.size(), "", &copied, &failure);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result, FileCopyResult::kFailed);
  EXPECT_NE(failure.find("GET /copied.bin: GET: stopped"), std::string::npos) << failure;
  ASSERT_TRUE(mirror.WaitForConnections(1, 10000));
  EXPECT_LT(mirror.Received()[0].size(), big.size());
}

// Differences of a file and a collection of one name, a file grown, and properties added:
// the engine deletes what is in the way, then copies, and a difference mended meanwhile is
// no longer reported when read again.
TEST_F(SyncTest, ReplacesPathsOfTheOtherKindAndRechecksDifferences) {
  Put(primary_.root(), "/both/was-dir", "now a file");
  Put(primary_.root(), "/both/grown.txt", "longer on the primary");
  Put(primary_.root(), "/both/same.txt", "same");
  Put(mirror_.root(), "/both/was-dir/child.txt", "a collection on the mirror");
  Put(mirror_.root(), "/both/grown.txt", "short");
  // Replaced bytes keep no property the primary lacks.
  Proppatch(mirror_, "/both/grown.txt", Set({"<a:stale xmlns:a=\"urn:a\">old</a:stale>"}));
  Put(mirror_.root(), "/both/same.txt", "same");
  Proppatch(primary_, "/both/same.txt", Set({"<a:x xmlns:a=\"urn:a\">1</a:x>"}));
  std::filesystem::create_directories(primary_.root() + "/was-file");
  Put(mirror_.root(), "/was-file", "a file on the mirror");

  DavTree primaryTree, mirrorTree;
  std::string error;
  ASSERT_TRUE(WalkTree(primaryDav_, "/", &primaryTree, &error)) << error;
  ASSERT_TRUE(WalkTree(mirrorDav_, "/", &mirrorTree, &error)) << error;
  std::vector<Difference> differences;
  ASSERT_TRUE(CompareTrees(primaryDav_, primaryTree, mirrorDav_, mirrorTree, CompareOptions{},
                           &differences, &error));
  std::string listed;
  for (const Difference& d : differences) listed += DifferenceName(d.kind) + (" " + d.path) + "\n";
  EXPECT_EQ(listed,
            "size /both/grown.txt\n"
            "properties /both/grown.txt\n"
            "properties /both/same.txt\n"
            "extra /both/was-dir\n"
            "missing /both/was-dir\n"
            "extra /both/was-dir/child.txt\n"
            "extra /was-file\n"
            "missing /was-file\n");

  // Mended from outside before the re-check: only what still differs is reported.
  Put(mirror_.root(), "/both/grown.txt", "longer on the primary");
  std::vector<Difference> still;
  ASSERT_TRUE(
      RecheckPath(primaryDav_, mirrorDav_, CompareOptions{}, "/both/grown.txt", &still, &error))
      << error;
  ASSERT_EQ(still.size(), 1u);  // the size is mended; the extra property is still there
  EXPECT_EQ(still[0].kind, DifferenceKind::kProperties);
  ASSERT_TRUE(
      RecheckPath(primaryDav_, mirrorDav_, CompareOptions{}, "/both/was-dir", &still, &error))
      << error;
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0].kind, DifferenceKind::kExtra);
  EXPECT_EQ(still[1].kind, DifferenceKind::kMissing);

  CopyReport report;
  ASSERT_TRUE(
      RepairDifferences(primaryDav_, mirrorDav_, mirrorTree, differences, CopyOptions{}, &report))
      << report.failures.front();
  EXPECT_EQ(test::TreeDifference(test::ReadTree(primary_.root()), test::ReadTree(mirror_.root())),
            "");
  DavTree after;
  ASSERT_TRUE(WalkTree(mirrorDav_, "/", &after, &error)) << error;
  EXPECT_EQ(after["/both/same.txt"].properties, primaryTree["/both/same.txt"].properties);
  EXPECT_TRUE(after["/both/grown.txt"].properties.empty());
}

// Without --settings, the file beside the program is read, as the module reads the one beside
// itself; the Credentials file it names relative to its directory is found there.
TEST_F(SyncTest, VerifyReadsTheSettingsBesideItself) {
  const std::string program = dir_.File("bramblewick-sync");
  std::filesystem::copy_file(SyncProgram(), program);
  Put(primary_.root(), "/same.txt", "on both");
  Put(mirror_.root(), "/same.txt", "on both");
  const std::string credentials = dir_.File("credentials");
  ASSERT_TRUE(test::WriteFile(credentials, mirror_.Address() + " nobody unused\n"));
  ASSERT_EQ(chmod(credentials.c_str(), 0600), 0);
  SettingsFile(dir_, primary_.Address(), {mirror_.Address()},
               "  <Credentials File=\"credentials\"/>\n");
  SyncRun run = RunSync({"verify", "--content"}, program);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("equals the primary"), std::string::npos) << run.output;
  ASSERT_EQ(chmod(credentials.c_str(), 0640), 0);
  run = RunSync({"verify", "--settings", dir_.File("Bramblewick.setting")}, program);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find(credentials + " may be read by others"), std::string::npos)
      << run.output;
}

TEST_F(SyncTest, VerifyExitsTwoWhenItCannotCompare) {
  test::ScriptedServer refusing(test::Reply(
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  TempDir other;
  const std::string credentials = other.File("credentials");
  ASSERT_TRUE(test::WriteFile(credentials, primary_.Address() + " user password\n"));
  ASSERT_EQ(chmod(credentials.c_str(), 0644), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(test::RefusedPort());

  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> extra;
    std::string says;
  };
  TempDir a, b, c, d, e;
  const Case cases[] = {
      {"no settings file", a.File("missing.setting"), {}, "cannot be read"},
      {"a primary that refuses PROPFIND",
       SettingsFile(b, refusing.Entry(), {mirror_.Address()}),
       {},
       refusing.Entry() + " PROPFIND /: 405 Method Not Allowed"},
      {"a mirror that is down",
       SettingsFile(c, primary_.Address(), {refused}),
       {},
       "cannot compare mirror " + refused + ": " + refused + " PROPFIND /: connect " + refused +
           ": Connection refused"},
      {"a mirror not in the settings",
       SettingsFile(d, primary_.Address(), {mirror_.Address()}),
       {"--mirror", refused},
       "mirror " + refused + " is not among the mirrors"},
      {"credentials others may read",
       SettingsFile(e, primary_.Address(), {mirror_.Address()},
                    "  <Credentials File=\"" + credentials + "\"/>\n"),
       {},
       "may be read by others than its owner (mode 0644)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--settings", c.settings, "verify"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    SyncRun run = RunSync(arguments);
    EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    // One clear line, nothing else.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
        << c.name << ": " << run.output;
  }
}

TEST_F(SyncTest, ResyncExitsTwoWhenItCannotAsk) {
  TempDir a, b, c;
  const struct {
    const char* name;
    std::string settings;
    std::string mirror;
    std::string says;
  } cases[] = {
      {"no journal", SettingsFile(a, primary_.Address(), {mirror_.Address()}), mirror_.Address(),
       "has no Journal: a resync needs one"},
      {"a mirror not in the settings",
       SettingsFile(b, primary_.Address(), {mirror_.Address()},
                    "  <Journal>" + b.path() + "</Journal>\n"),
       "127.0.0.1:1", "mirror 127.0.0.1:1 is not among the mirrors"},
      {"a journal no host has made yet",
       SettingsFile(c, primary_.Address(), {mirror_.Address()},
                    "  <Journal>" + c.path() + "</Journal>\n"),
       mirror_.Address(), "unable to open database file"},
  };
  for (const auto& c : cases) {
    SyncRun run = RunSync({"resync", c.mirror, "--settings", c.settings});
    EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
        << c.name << ": " << run.output;
  }
}

TEST(SyncLogin, VerifyAndCopiesLogInWithBasicAndDigest) {
  WebDavServer primary("", 0, WebDavLogin{WebDavLogin::Method::kBasic, "alice", "primary-pass"});
  WebDavServer mirror("", 0, WebDavLogin{WebDavLogin::Method::kDigest, "bob", "mirror pass"});
  ASSERT_TRUE(primary.running()) << primary.Diagnostics();
  ASSERT_TRUE(mirror.running()) << mirror.Diagnostics();
  const std::string basic = "Authorization: Basic " + Base64("alice:primary-pass") + "\r\n";
  Put(primary.root(), kUnicodeFile, "behind a login");
  // Over the memory copy's limit: spliced into a PUT that carries the mirror's Digest login.
  Put(primary.root(), "/docs/a.bin", Pattern(3 << 20, 9));
  Proppatch(primary, kUnicodeFileTarget, Set({"<c:tag xmlns:c=\"urn:c\">t</c:tag>"}), basic);

  TempDir dir;
  const std::string credentials = dir.File("credentials");
  auto writeCredentials = [&](const std::string& mirrorPassword) {
    ASSERT_TRUE(test::WriteFile(credentials, "# host:port user password\n" + primary.Address() +
                                                 " alice primary-pass\n\n" + mirror.Address() +
                                                 " bob " + mirrorPassword + "\n"));
    ASSERT_EQ(chmod(credentials.c_str(), 0600), 0);
  };
  writeCredentials("mirror pass");
  const std::string settings = SettingsFile(dir, primary.Address(), {mirror.Address()},
                                            "  <Credentials File=\"credentials\"/>\n");
  // The copy engine logs in with the settings' lines, as the module will.
  auto loaded = std::make_unique<Settings>(InitialSettings());
  ErrorText cause;
  ASSERT_EQ(LoadSettings(settings.c_str(), loaded.get(), &cause), kSOk) << cause.text;
  DavServer primaryDav{primary.Address(),
                       ServerAuth(loaded->logins[0].user, loaded->logins[0].password)};
  DavServer mirrorDav{mirror.Address(),
                      ServerAuth(loaded->logins[1].user, loaded->logins[1].password)};
  CopyReport report;
  std::string error;
  ASSERT_TRUE(MakeMirrorEqual(primaryDav, mirrorDav, CopyOptions{}, &report, &error)) << error;
  EXPECT_EQ(report.filesCopied, 2u);
  EXPECT_EQ(test::TreeDifference(test::ReadTree(primary.root()), test::ReadTree(mirror.root())),
            "");

  SyncRun equal = RunSync({"--settings", settings, "verify", "--content"});
  EXPECT_EQ(equal.exitCode, 0) << equal.output;

  // Without the Credentials element, and with a wrong password: one line saying why.
  TempDir bare;
  SyncRun noLogin =
      RunSync({"--settings", SettingsFile(bare, primary.Address(), {mirror.Address()}), "verify"});
  EXPECT_EQ(noLogin.exitCode, 2) << noLogin.output;
  EXPECT_NE(noLogin.output.find("401: the server asks for a login; the Credentials file has none"),
            std::string::npos)
      << noLogin.output;
  writeCredentials("wrong");
  SyncRun wrong = RunSync({"--settings", settings, "verify"});
  EXPECT_EQ(wrong.exitCode, 2) << wrong.output;
  EXPECT_NE(wrong.output.find("cannot compare mirror " + mirror.Address()), std::string::npos)
      << wrong.output;
  EXPECT_NE(wrong.output.find("refuses the login"), std::string::npos) << wrong.output;
}

}  // namespace
}  // namespace bramblewick

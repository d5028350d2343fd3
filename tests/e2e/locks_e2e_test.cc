// Locks relayed to the primary with <Locks>relay</Locks>, in both modes: litmus's locks suite
// through the host gives what it gives directly, against lighttpd and against Apache's
// mod_dav_fs, and the mirror then equals the primary; a scripted client's LOCK, PUT under the
// token and UNLOCK leave the file on a scripted mirror, which never sees the lock; davfs2 with
// its locks mounted on the host writes files and folders that the mirror then has too. (Without
// the element LOCK gets the module's 501: relay_e2e_test.cc.)
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/apache_server.h"
#include "support/host_process.h"
#include "support/litmus.h"
#include "support/scripted_server.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

enum class Mode { kQueue, kJournal };

const char* ModeName(Mode mode) { return mode == Mode::kQueue ? "queue" : "journal"; }

constexpr auto kMirrorLimit = std::chrono::seconds(60);
constexpr auto kMountLimit = std::chrono::seconds(30);

// Settings relaying locks to the first of servers, in the given mode, with the spool, the log
// and the journal below work.
std::string LockSettings(const std::vector<std::string>& servers, const TempDir& work, Mode mode) {
  for (const char* name : {"spool", "log", "journal"}) {
    std::filesystem::create_directories(work.File(name));
  }
  std::string xml = SettingsXml(servers, work.File("spool"), work.File("log"));
  std::string extra = "  <Locks>relay</Locks>\n";
  if (mode == Mode::kJournal) {
    extra += "  <Journal RetryMax=\"1\">" + work.File("journal") + "</Journal>\n";
  }
  xml.insert(xml.rfind("</Bramblewick>"), extra);
  return xml;
}

// The served tree without mod_dav_fs's own store (.DAV: its lock-null resources and properties),
// which is the server's, not the clients' data.
std::map<std::string, std::string> ServedTree(const std::string& root) {
  std::map<std::string, std::string> tree = ReadTree(root);
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& path = it->first;
    bool store = path.rfind(".DAV/", 0) == 0 || path.find("/.DAV/") != std::string::npos;
    it = store ? tree.erase(it) : std::next(it);
  }
  return tree;
}

bool MakeLitmusCollection(WebDavServer& server) {
  return std::filesystem::create_directories(server.root() + "/litmus");
}
bool MakeLitmusCollection(ApacheDavServer& server) { return server.MakeCollection("litmus"); }

// litmus's locks suite against a reference server of the given kind, then in each mode through
// a host relaying locks to a primary of that kind with a lighttpd mirror: every verdict is the
// same, and the mirror comes to equal the primary.
template <class Server>
void ExpectLocksSuiteAsDirect() {
  const std::vector<std::string> kLocks = {"locks"};
  ASSERT_TRUE(std::filesystem::exists(std::string(kLitmusPrograms) + "/locks"))
      << "litmus is not installed (scripts/setup installs it)";
  Server reference;
  ASSERT_TRUE(reference.running()) << reference.Diagnostics();
  ASSERT_TRUE(MakeLitmusCollection(reference));
  TempDir directWork;
  std::string directOutput;
  const auto direct =
      RunLitmus(kLocks, "http://" + reference.Address() + "/litmus/", directWork, directOutput);
  ASSERT_GT(direct.size(), 30u) << directOutput;

  for (Mode mode : {Mode::kQueue, Mode::kJournal}) {
    SCOPED_TRACE(ModeName(mode));
    Server primary;
    WebDavServer mirror;
    ASSERT_TRUE(primary.running()) << primary.Diagnostics();
    ASSERT_TRUE(mirror.running()) << mirror.Diagnostics();
    ASSERT_TRUE(MakeLitmusCollection(primary));
    ASSERT_TRUE(MakeLitmusCollection(mirror));
    TempDir work;
    HostProcess host(LockSettings({primary.Address(), mirror.Address()}, work, mode));
    ASSERT_TRUE(host.running()) << host.Output();

    TempDir relayedWork;
    std::string relayedOutput;
    const auto relayed =
        RunLitmus(kLocks, "http://" + host.Address() + "/litmus/", relayedWork, relayedOutput);
    EXPECT_EQ(relayed, direct) << "--- directly:\n"
                               << directOutput << "--- through the host:\n"
                               << relayedOutput;

    // The suite leaves files behind (its lock-created one included), so equal trees show that
    // the replays arrived.
    const auto primaryTree = ServedTree(primary.root());
    EXPECT_GT(primaryTree.size(), 1u);
    std::string difference;
    WaitUntil(
        [&] {
          difference = TreeDifference(primaryTree, ServedTree(mirror.root()));
          return difference.empty();
        },
        kMirrorLimit);
    EXPECT_EQ(difference, "") << ReadActivityLog(work.File("log"));
    EXPECT_EQ(host.Stop(), 0) << host.Output();
  }
}

TEST(LocksE2e, LitmusLocksSuiteAgainstLighttpdAsDirectAndTheMirrorFollows) {
  ExpectLocksSuiteAsDirect<WebDavServer>();
}

TEST(LocksE2e, LitmusLocksSuiteAgainstApacheAsDirectAndTheMirrorFollows) {
  ExpectLocksSuiteAsDirect<ApacheDavServer>();
}

// A davfs2 mount of the host, unmounted (which uploads what davfs2 still holds) when it ends.
class DavfsMount {
 public:
  // Mounts url at mountPoint with davfs2's defaults (use_locks 1), its cache and configuration
  // in work. False, with the reason in *why, when davfs2 is missing or the mount is refused.
  bool Mount(const std::string& url, const TempDir& work, std::string* why) {
    const std::string program = FindProgram("mount.davfs");
    if (program.empty() || !std::filesystem::exists("/dev/fuse")) {
      *why = "mount.davfs or /dev/fuse is missing (scripts/setup installs davfs2)";
      return false;
    }
    if (geteuid() != 0) {
      *why = "mounting needs root";
      return false;
    }
    // davfs2 runs as its own user, which must reach its cache as the package's own cache is set.
    const group* davfs = getgrnam("davfs2");
    const std::string cache = work.File("cache");
    mountPoint_ = work.File("mnt");
    std::filesystem::create_directories(mountPoint_);
    if (davfs == nullptr || chmod(work.path().c_str(), 0755) != 0 ||
        mkdir(cache.c_str(), 0775) != 0 || chown(cache.c_str(), 0, davfs->gr_gid) != 0 ||
        chmod(cache.c_str(), 0775) != 0 ||
        !WriteFile(work.File("davfs2.conf"), "cache_dir " + cache + "\nask_auth 0\n")) {
      *why = "cannot prepare davfs2's cache in " + work.path();
      return false;
    }
    ChildProcess mount;
    const std::string output = work.File("mount.out");
    mounted_ = mount.Start({program, "-o", "conf=" + work.File("davfs2.conf"), url, mountPoint_},
                           output) &&
               mount.WaitForExit(kMountLimit) == 0;
    if (!mounted_) *why = "mount refused: " + ReadFile(output);
    return mounted_;
  }
  // Unmounts and waits until davfs2 has uploaded everything and ended. True when it did.
  bool Unmount() {
    if (!mounted_) return true;
    ChildProcess umount;
    mounted_ = !(umount.Start({"umount", mountPoint_}, mountPoint_ + ".umount.out") &&
                 umount.WaitForExit(kMountLimit) == 0);
    return !mounted_;
  }
  ~DavfsMount() { Unmount(); }
  const std::string& path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
};

TEST(LocksE2e, DavfsWithItsLocksWritesThroughTheHostAndTheMirrorFollows) {
  WebDavServer primary, mirror;
  ASSERT_TRUE(primary.running() && mirror.running());
  TempDir work;
  HostProcess host(LockSettings({primary.Address(), mirror.Address()}, work, Mode::kQueue));
  ASSERT_TRUE(host.running()) << host.Output();
  DavfsMount mount;
  std::string why;
  if (!mount.Mount("http://" + host.Address() + "/", work, &why)) GTEST_SKIP() << why;

  const std::string root = mount.path() + "/";
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  EXPECT_TRUE(WriteFile(root + "a.txt", "hello\n"));
  EXPECT_TRUE(WriteFile(work.File("big.bin"), big));
  std::filesystem::copy_file(work.File("big.bin"), root + "big.bin");
  std::filesystem::rename(root + "a.txt", root + "b.txt");
  std::ofstream(root + "b.txt", std::ios::app) << "more\n";
  EXPECT_TRUE(WriteFile(root + "gone.txt", "gone\n"));
  std::filesystem::remove(root + "gone.txt");
  std::filesystem::create_directories(root + "t/u/v");
  EXPECT_TRUE(WriteFile(root + "t/u/v/leaf.txt", "leaf\n"));
  EXPECT_TRUE(WriteFile(root + "t/x.txt", "x\n"));
  ASSERT_TRUE(mount.Unmount());

  const std::map<std::string, std::string> expected = {
      {"b.txt", "hello\nmore\n"},   {"big.bin", big},  {"t/", ""}, {"t/u/", ""}, {"t/u/v/", ""},
      {"t/u/v/leaf.txt", "leaf\n"}, {"t/x.txt", "x\n"}};
  EXPECT_EQ(TreeDifference(expected, ReadTree(primary.root())), "");
  std::string difference;
  WaitUntil(
      [&] {
        difference = TreeDifference(expected, ReadTree(mirror.root()));
        return difference.empty();
      },
      kMirrorLimit);
  EXPECT_EQ(difference, "") << ReadActivityLog(work.File("log"));
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// A client's whole lock cycle, with a scripted mirror that records what it gets.
class ScriptedLockCycleE2e : public ::testing::TestWithParam<Mode> {};

TEST_P(ScriptedLockCycleE2e, MirrorGetsTheFileAndNothingOfTheLock) {
  WebDavServer primary;
  ASSERT_TRUE(primary.running()) << primary.Diagnostics();
  // Every answer is a multistatus naming only an empty root: with a journal the new mirror's
  // first resync walks it (PROPFIND) and finds it as empty as the primary; to a replay it is a
  // 2xx like any other.
  const std::string emptyRoot =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
      "<D:href>/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  ScriptedServer mirror(
      Reply("HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
            "Content-Length: " +
            std::to_string(emptyRoot.size()) + "\r\n\r\n" + emptyRoot));
  TempDir work;
  HostProcess host(LockSettings({primary.Address(), mirror.Entry()}, work, GetParam()));
  ASSERT_TRUE(host.running()) << host.Output();
  if (GetParam() == Mode::kJournal) {
    // The journal's new mirror is resynced first; the replays follow it.
    ASSERT_TRUE(WaitUntil(
        [&] { return host.Output().find("state resyncing -> in step") != std::string::npos; },
        std::chrono::seconds(20)))
        << host.Output();
  }
  const std::string hostField = "Host: " + host.Address() + "\r\nConnection: close\r\n";
  auto request = [&](const std::string& method, const std::string& fields,
                     const std::string& body = "") {
    auto response =
        Exchange(host.port(),
                 method + " /new.txt HTTP/1.1\r\n" + hostField + fields +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                 method);
    EXPECT_TRUE(response.has_value()) << method;
    return response.value_or(HttpResponse{});
  };

  // Discovery comes from the primary unchanged: a class 2 server.
  const std::string options = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto relayed = Exchange(host.port(), options, "OPTIONS");
  auto direct = Exchange(primary.port(), options, "OPTIONS");
  ASSERT_TRUE(relayed.has_value() && direct.has_value());
  EXPECT_NE(relayed->Header("DAV").find('2'), std::string::npos) << relayed->head;
  EXPECT_EQ(relayed->Header("DAV"), direct->Header("DAV"));

  const std::string lockInfo =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>scripted</D:owner></D:lockinfo>";
  auto lock = request("LOCK", "Content-Type: application/xml\r\nTimeout: Second-600\r\n", lockInfo);
  EXPECT_EQ(lock.status, 201) << lock.raw();
  const std::string token = lock.Header("Lock-Token");  // "<opaquelocktoken:...>"
  ASSERT_GT(token.size(), 2u) << lock.head;

  auto discovery = request("PROPFIND", "Depth: 0\r\n");
  EXPECT_EQ(discovery.status, 207);
  EXPECT_NE(discovery.body.find("lockdiscovery"), std::string::npos) << discovery.body;
  EXPECT_NE(discovery.body.find(token.substr(1, token.size() - 2)), std::string::npos)
      << discovery.body;

  EXPECT_EQ(request("PUT", "If: (" + token + ")\r\n", "hello").status / 100, 2);
  // Without the token the primary refuses it: the mirror, which holds no lock, must not get it.
  EXPECT_EQ(request("PUT", "", "not mine").status, 423);
  EXPECT_EQ(request("UNLOCK", "Lock-Token: " + token + "\r\n").status, 204);
  // Replays go in order: once this one arrived, everything before it has.
  EXPECT_EQ(request("DELETE", "").status, 204);

  // The replays, without the resync's walk.
  auto replays = [&] {
    std::vector<std::string> kept;
    for (const std::string& r : mirror.Received()) {
      if (r.rfind("PROPFIND ", 0) != 0) kept.push_back(r);
    }
    return kept;
  };
  // One replay at a time: once the third head is whole, the two before it are too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<std::string> got = replays();
        return got.size() >= 3 && got[2].find("\r\n\r\n") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << ReadActivityLog(work.File("log"));
  const std::vector<std::string> received = replays();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].rfind("PUT /new.txt HTTP/1.1\r\n", 0), 0u) << received[0];
  EXPECT_NE(received[0].find("\r\nContent-Length: 0\r\n"), std::string::npos) << received[0];
  EXPECT_EQ(received[0].substr(received[0].size() - 4), "\r\n\r\n") << received[0];
  EXPECT_EQ(received[1].rfind("PUT /new.txt HTTP/1.1\r\n", 0), 0u) << received[1];
  EXPECT_EQ(received[1].substr(received[1].size() - 9), "\r\n\r\nhello") << received[1];
  EXPECT_EQ(received[2].rfind("DELETE /new.txt HTTP/1.1\r\n", 0), 0u) << received[2];
  for (const std::string& replay : received) {
    for (const char* lockText : {"\nIf:", "opaquelocktoken", "Timeout:", "lockinfo"}) {
      EXPECT_EQ(replay.find(lockText), std::string::npos) << lockText << " in\n" << replay;
    }
  }
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ScriptedLockCycleE2e,
                         ::testing::Values(Mode::kQueue, Mode::kJournal),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::kQueue ? "Queue" : "Journal";
                         });

}  // namespace
}  // namespace bramblewick::test

// Requests of any size against real WebDAV servers: deep percent-encoded paths past 4000 bytes
// and an 8000-byte header field go to the primary and on to the mirrors whole, with and without
// a journal; a request line past the head limit gets 414; and (release builds) a PUT of
// 5 GiB + 7 bytes arrives byte for byte on the primary and a mirror while the host stays small.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

// A primary and `mirrors` mirrors, and a host in front of them, with a journal when asked.
struct SizeSystem {
  SizeSystem(bool journal, int mirrorCount) {
    for (int i = 0; i < mirrorCount; ++i) mirrors.push_back(std::make_unique<WebDavServer>());
    std::vector<std::string> servers = {primary.Address()};
    for (const auto& mirror : mirrors) servers.push_back(mirror->Address());
    for (const char* name : {"spool", "log", "journal"}) {
      std::filesystem::create_directories(work.File(name));
    }
    std::string xml = SettingsXml(servers, work.File("spool"), work.File("log"));
    if (journal) {
      xml.insert(xml.rfind("</Bramblewick>"),
                 "  <Journal RetryMax=\"1\">" + work.File("journal") + "</Journal>\n");
    }
    host = std::make_unique<HostProcess>(xml);
  }

  std::vector<std::string> Roots() const {
    std::vector<std::string> roots = {primary.root()};
    for (const auto& mirror : mirrors) roots.push_back(mirror->root());
    return roots;
  }

  // Waits, bounded, until every mirror has count replay lines in the activity log.
  bool WaitForReplays(int count) {
    return WaitUntil(
        [&] {
          std::string log = ReadActivityLog(work.File("log"));
          for (const auto& mirror : mirrors) {
            if (CountOccurrences(log, " 201 " + mirror->Address() + " ") < count) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
  }

  bool MirrorsEqualPrimary(std::chrono::seconds limit) {
    return WaitUntil(
        [&] {
          auto expected = ReadTree(primary.root());
          for (const auto& mirror : mirrors) {
            if (ReadTree(mirror->root()) != expected) return false;
          }
          return true;
        },
        limit);
  }

  WebDavServer primary;
  std::vector<std::unique_ptr<WebDavServer>> mirrors;
  TempDir work;
  std::unique_ptr<HostProcess> host;
};

std::string Request(const std::string& method, const std::string& url,
                    const std::string& fields = "", const std::string& body = "") {
  return method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
         (body.empty() && method != "PUT"
              ? ""
              : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

int Status(int port, const std::string& request, const std::string& method) {
  auto response = Exchange(port, request, method);
  return response ? response->status : 0;
}

TEST(RequestSizeE2e, LongUrlsAndLargeHeadersAreRelayedAndReplayedInBothModes) {
  // 16 folders of 40 percent-encoded "é" each (3856 bytes of URL, 1296 on disk), then names of
  // 150 bytes: file URLs of 4007 bytes. (lighttpd refuses a Destination over 4096 bytes.)
  std::string level = "/";
  for (int i = 0; i < 40; ++i) level += "%C3%A9";
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += level;
  const std::string from = deep + "/" + std::string(150, 'f');
  const std::string to = deep + "/" + std::string(150, 't');
  ASSERT_GE(from.size(), 4000u);
  const std::string bigField = "X-Big: " + std::string(8000, 'h') + "\r\n";

  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "queue");
    SizeSystem system(journal, 2);
    ASSERT_TRUE(system.host->running()) << system.host->Output();
    if (journal) {
      // A new journal's mirrors are resynced first; the replays counted below follow that.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return CountOccurrences(system.host->Output(), "state resyncing -> in step") >= 2;
          },
          std::chrono::seconds(30)))
          << system.host->Output();
    }
    const int port = system.host->port();
    // All but the last folder exist on every server already. Without a journal a write is
    // queued only after its answer has gone out, so that a client's next write can overtake it
    // on the way to the mirrors; each write here waits for its replays first.
    std::string name;
    for (int i = 0; i < 40; ++i) name += "\xC3\xA9";
    std::string onDisk;
    for (int i = 0; i < 15; ++i) onDisk += "/" + name;
    for (const std::string& root : system.Roots()) {
      ASSERT_TRUE(std::filesystem::create_directories(root + onDisk)) << root;
    }
    int writes = 0;
    auto write = [&](const std::string& request, const std::string& method) {
      EXPECT_EQ(Status(port, request, method), 201) << method;
      ++writes;
      EXPECT_TRUE(system.WaitForReplays(writes)) << ReadActivityLog(system.work.File("log"));
    };
    write(Request("MKCOL", deep + "/"), "MKCOL");
    write(Request("PUT", from, bigField, "deep body"), "PUT");
    write(Request("MOVE", from, "Destination: http://127.0.0.1" + to + "\r\n"), "MOVE");

    auto got = Exchange(port, Request("GET", to, bigField));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "deep body");

    // A request line that does not end within the 16 KiB head never reaches the module.
    EXPECT_EQ(Status(port, Request("GET", "/" + std::string(17000, 'u')), "GET"), 414);

    EXPECT_TRUE(system.MirrorsEqualPrimary(std::chrono::seconds(30)))
        << TreeDifference(ReadTree(system.primary.root()), ReadTree(system.mirrors[0]->root()));
    const std::string access = system.primary.SyncedAccessLog();
    EXPECT_EQ(access.find("/uuuuuuuu"), std::string::npos);
    EXPECT_EQ(system.host->Stop(), 0) << system.host->Output();
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint64_t kHugeSize = (uint64_t{5} << 30) + 7;
constexpr size_t kMarkLength = 4096;
// Around the start, a 64 KiB piece boundary, the 32-bit boundary and the end.
constexpr uint64_t kMarks[] = {0, 65536 - 100, (uint64_t{1} << 32) - 2048,
                               (uint64_t{1} << 32) + 8192, kHugeSize - kMarkLength};

// The body's bytes at [offset, offset + count): zeros, with a pattern in each mark.
void FillHugeBody(uint64_t offset, char* out, size_t count) {
  std::memset(out, 0, count);
  for (uint64_t mark : kMarks) {
    for (uint64_t at = std::max(offset, mark); at < std::min(offset + count, mark + kMarkLength);
         ++at) {
      out[at - offset] = static_cast<char>(1 + (mark / 4096 + (at - mark) * 13) % 255);
    }
  }
}

// A 64-bit digest of a byte stream fed in pieces of any size (word-wise, for speed).
class StreamDigest {
 public:
  void Feed(const char* bytes, size_t count) {
    length_ += count;
    // Whole words straight from the input while none is partly filled.
    while (used_ == 0 && count >= sizeof word_) {
      uint64_t value;
      std::memcpy(&value, bytes, sizeof value);
      MixWord(value);
      bytes += sizeof word_;
      count -= sizeof word_;
    }
    while (count > 0) {
      size_t take = std::min(count, sizeof word_ - used_);
      std::memcpy(word_ + used_, bytes, take);
      used_ += take;
      bytes += take;
      count -= take;
      if (used_ == sizeof word_) Mix();
    }
  }
  uint64_t Finish() {
    if (used_ > 0) {
      std::memset(word_ + used_, 0, sizeof word_ - used_);
      Mix();
    }
    return hash_ ^ length_;
  }

 private:
  void MixWord(uint64_t value) {
    hash_ = (hash_ ^ value) * 0x9E3779B97F4A7C15u;
    hash_ ^= hash_ >> 29;
  }
  void Mix() {
    uint64_t value;
    std::memcpy(&value, word_, sizeof value);
    MixWord(value);
    used_ = 0;
  }
  char word_[8] = {};
  size_t used_ = 0;
  uint64_t hash_ = 0xCBF29CE484222325u;
  uint64_t length_ = 0;
};

uint64_t FileDigest(const std::string& path, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  StreamDigest digest;
  *size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    size_t got = static_cast<size_t>(in.gcount());
    digest.Feed(buffer.data(), got);
    *size += got;
  }
  return digest.Finish();
}

// The host's peak resident memory in KiB (VmHWM), or 0 when it cannot be read.
uint64_t PeakResidentKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

TEST(RequestSizeE2e, PutOfFiveGiBReachesThePrimaryAndAMirrorWhole) {
  if (kSanitized) GTEST_SKIP() << "many GB: release builds only";
  SizeSystem system(false, 1);
  ASSERT_TRUE(system.host->running()) << system.host->Output();
  int socket = ConnectLoopback(system.host->port());
  ASSERT_GE(socket, 0);
  timeval wait{120, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const std::string head =
      "PUT /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kHugeSize) +
      "\r\n\r\n";
  ASSERT_EQ(send(socket, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::vector<char> piece(1 << 20);
  StreamDigest sent;
  for (uint64_t offset = 0; offset < kHugeSize;) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), kHugeSize - offset));
    FillHugeBody(offset, piece.data(), count);
    sent.Feed(piece.data(), count);
    size_t at = 0;
    while (at < count) {
      ssize_t n = send(socket, piece.data() + at, count - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "sent " << offset + at << " bytes";
      at += static_cast<size_t>(n);
    }
    offset += count;
  }
  const uint64_t expected = sent.Finish();
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0) << "no answer; host output:\n" << system.host->Output();
    answer.append(buffer, static_cast<size_t>(got));
  }
  close(socket);
  EXPECT_EQ(answer.rfind("HTTP/1.1 201 ", 0), 0u) << answer;

  const std::string mirrorFile = system.mirrors[0]->root() + "/huge.bin";
  std::error_code error;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountOccurrences(ReadActivityLog(system.work.File("log")),
                                " 201 " + system.mirrors[0]->Address() + " PUT /huge.bin ") == 1;
      },
      std::chrono::seconds(120)))
      << ReadActivityLog(system.work.File("log"));
  for (const std::string& path : {system.primary.root() + "/huge.bin", mirrorFile}) {
    SCOPED_TRACE(path);
    uint64_t size = 0;
    EXPECT_EQ(FileDigest(path, &size), expected);
    EXPECT_EQ(size, kHugeSize);
    std::filesystem::remove(path, error);
  }
  uint64_t peak = PeakResidentKiB(system.host->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 64u * 1024) << "peak resident KiB of the host";
  EXPECT_TRUE(ReadTree(system.work.File("spool")).empty());
  EXPECT_EQ(system.host->Stop(), 0) << system.host->Output();
}

}  // namespace
}  // namespace bramblewick::test

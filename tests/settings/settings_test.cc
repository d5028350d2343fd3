// LoadSettings against a table of settings files: the values each must store and the code each
// must return, including what stays stored when a later step fails.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::TempDir;
using test::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  HResult Load(const std::string& xml) {
    std::string path = dir.File("Bramblewick.setting");
    EXPECT_TRUE(WriteFile(path, xml));
    return LoadSettings(path.c_str());
  }

  TempDir dir;
};

std::string Doc(const std::string& children) {
  return "<?xml version=\"1.0\"?>\n<Settings>" + children + "</Settings>\n";
}

std::string Proxies(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "<Proxy Server=\"s" + std::to_string(i) + ":80\"/>";
  return text;
}

struct LoadCase {
  const char* name;
  std::string xml;
  HResult code;
  std::function<void(const std::string& dir)> check;
};

TEST_F(SettingsTest, TableOfFiles) {
  const std::string longServer(128, 'h');
  const LoadCase cases[] = {
      {"EmptyRootKeepsDefaults", Doc(""), kSOk,
       [](const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 4096u);
         EXPECT_STREQ(settings.servers[0], "");
         EXPECT_EQ(settings.responseBody, nullptr);
         EXPECT_EQ(settings.responseLength, 0u);
         EXPECT_STREQ(settings.spoolDirectory, "");
         EXPECT_STREQ(settings.logDirectory, "");
       }},
      {"AnyRootName",
       "<Whatever><Queue Capacity=\"7\"/><Proxy Server=\"10.0.0.5:8080\"/></Whatever>", kSOk,
       [](const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 7u);
         EXPECT_STREQ(settings.servers[0], "10.0.0.5:8080");
       }},
      {"QueueWithoutCapacity", Doc("<Queue/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 4096u); }},
      {"CapacityZero", Doc("<Queue Capacity=\"0\"/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 0u); }},
      {"CapacityWithBlanks", Doc("<Queue Capacity=\" 12 \"/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 12u); }},
      {"CapacityMax", Doc("<Queue Capacity=\"4294967295\"/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 4294967295u); }},
      {"CapacityLetters", Doc("<Queue Capacity=\"12ab\"/>"), kDispETypeMismatch, nullptr},
      {"CapacityEmpty", Doc("<Queue Capacity=\"\"/>"), kDispETypeMismatch, nullptr},
      {"CapacityMinus", Doc("<Queue Capacity=\"-1\"/>"), kDispEOverflow, nullptr},
      {"CapacityTooLarge", Doc("<Queue Capacity=\"4294967296\"/>"), kDispEOverflow, nullptr},
      {"FirstQueueCounts", Doc("<Queue Capacity=\"5\"/><Queue Capacity=\"6\"/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 5u); }},
      {"ThreeHundredProxies", Doc(Proxies(300)), kSOk,
       [](const std::string&) {
         EXPECT_STREQ(settings.servers[0], "s0:80");
         EXPECT_STREQ(settings.servers[255], "s255:80");
       }},
      {"ProxyWithoutServerKeepsItsIndex", Doc("<Proxy Server=\"a\"/><Proxy/><Proxy Server=\"c\"/>"),
       kSOk,
       [](const std::string&) {
         EXPECT_STREQ(settings.servers[0], "a");
         EXPECT_STREQ(settings.servers[1], "");
         EXPECT_STREQ(settings.servers[2], "c");
       }},
      {"FirstProxyWithoutServer", Doc("<Proxy/><Proxy Server=\"b\"/>"), kSOk,
       [](const std::string&) {
         EXPECT_STREQ(settings.servers[0], "");
         EXPECT_STREQ(settings.servers[1], "b");
       }},
      {"NestedProxyIgnored", Doc("<Group><Proxy Server=\"deep\"/></Group>"), kSOk,
       [](const std::string&) { EXPECT_STREQ(settings.servers[0], ""); }},
      {"ServerAtCapacity", Doc("<Proxy Server=\"" + std::string(127, 'h') + "\"/>"), kSOk,
       [](const std::string&) { EXPECT_EQ(std::string(settings.servers[0]).size(), 127u); }},
      {"ServerTooLongFailsAfterEarlierEntries",
       Doc("<Queue Capacity=\"9\"/><Proxy Server=\"ok\"/><Proxy Server=\"" + longServer +
           "\"/><Stat>x</Stat>"),
       kErrorInsufficientBuffer,
       [](const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 9u);
         EXPECT_STREQ(settings.servers[0], "ok");
         EXPECT_STREQ(settings.servers[1], "");
         EXPECT_STREQ(settings.statText, "");
       }},
      {"EmptyFileReadsNothing", Doc("<Response File=\"\" ContentType=\"text/html\"/>"), kSOk,
       [](const std::string&) {
         EXPECT_EQ(settings.responseBody, nullptr);
         EXPECT_EQ(settings.responseLength, 0u);
         EXPECT_STREQ(settings.responseContentType, "text/html");
       }},
      {"ContentTypeWithoutFile", Doc("<Response ContentType=\"text/plain\"/>"), kSOk,
       [](const std::string&) { EXPECT_STREQ(settings.responseContentType, "text/plain"); }},
      {"MissingFileFailsKeepingEarlierValues",
       Doc("<Queue Capacity=\"3\"/><Proxy Server=\"p\"/><Response File=\"nothere.html\" "
           "ContentType=\"text/html\"/><Stat>s</Stat><QueueBuf>spool</QueueBuf>"),
       kEFail,
       [](const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 3u);
         EXPECT_STREQ(settings.servers[0], "p");
         EXPECT_STREQ(settings.responseContentType, "");
         EXPECT_STREQ(settings.statText, "");
         EXPECT_STREQ(settings.spoolDirectory, "");
       }},
      {"ResponseFileReadWhole", Doc("<Response File=\"page.html\"/>"), kSOk,
       [](const std::string&) {
         ASSERT_NE(settings.responseBody, nullptr);
         EXPECT_EQ(
             std::string(reinterpret_cast<char*>(settings.responseBody), settings.responseLength),
             "<p>hello</p>\n");
       }},
      {"StatTrimmedAndEmptyStored", Doc("<Stat>\n   up  \n</Stat>"), kSOk,
       [](const std::string&) { EXPECT_STREQ(settings.statText, "up"); }},
      {"StatTooLong", Doc("<Stat>" + std::string(64, 's') + "</Stat>"), kErrorInsufficientBuffer,
       nullptr},
      {"ContentTypeTooLong", Doc("<Response ContentType=\"" + std::string(64, 't') + "\"/>"),
       kErrorInsufficientBuffer, nullptr},
      {"DirectoriesResolvedAndTrimmed",
       Doc("<QueueBuf>\n    spool\n  </QueueBuf><LogDir> /var/log/bw </LogDir>"), kSOk,
       [](const std::string& dir) {
         EXPECT_EQ(std::string(settings.spoolDirectory), dir + "/spool");
         EXPECT_STREQ(settings.logDirectory, "/var/log/bw");
       }},
      {"EmptyDirectoriesStayEmpty", Doc("<QueueBuf>  </QueueBuf><LogDir></LogDir>"), kSOk,
       [](const std::string&) {
         EXPECT_STREQ(settings.spoolDirectory, "");
         EXPECT_STREQ(settings.logDirectory, "");
       }},
      {"FirstOfEachElementCounts",
       Doc("<Stat>a</Stat><Stat>b</Stat><LogDir>/one</LogDir><LogDir>/two</LogDir>"), kSOk,
       [](const std::string&) {
         EXPECT_STREQ(settings.statText, "a");
         EXPECT_STREQ(settings.logDirectory, "/one");
       }},
      {"ResolvedPathTooLong", Doc("<LogDir>/" + std::string(259, 'd') + "</LogDir>"),
       kErrorInsufficientBuffer,
       [](const std::string&) { EXPECT_STREQ(settings.logDirectory, ""); }},
      {"LogKeepDays", Doc("<LogDir LogKeepDays=\" 30 \">/var/log/bw</LogDir>"), kSOk,
       [](const std::string&) {
         EXPECT_EQ(settings.logKeepDays, 30u);
         EXPECT_STREQ(settings.logDirectory, "/var/log/bw");
       }},
      {"LogKeepDaysAbsentKeepsAll", Doc("<LogDir>/var/log/bw</LogDir>"), kSOk,
       [](const std::string&) { EXPECT_EQ(settings.logKeepDays, 0u); }},
      {"LogKeepDaysNotANumber", Doc("<LogDir LogKeepDays=\"week\">/l</LogDir>"), kDispETypeMismatch,
       nullptr},
      {"LogKeepDaysNegative", Doc("<LogDir LogKeepDays=\"-3\">/l</LogDir>"), kDispEOverflow,
       nullptr},
      {"BrokenXml", "<Settings><Queue Capacity=\"5\"></Settings>", kEFail,
       [](const std::string&) { EXPECT_EQ(settings.queueCapacity, 4096u); }},
      {"NotXmlAtAll", "just text", kEFail, nullptr},
  };
  ASSERT_TRUE(WriteFile(dir.File("page.html"), "<p>hello</p>\n"));
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSettings();
    EXPECT_EQ(Load(c.xml), c.code);
    if (c.check) c.check(dir.path());
  }
}

TEST_F(SettingsTest, MissingFileFails) {
  std::string path = dir.File("absent.setting");
  EXPECT_EQ(LoadSettings(path.c_str()), kEFail);
}

TEST_F(SettingsTest, LongPathPrefixIsDropped) {
  ASSERT_EQ(Load(Doc("<QueueBuf>spool</QueueBuf>")), kSOk);
  ResetSettings();
  std::string prefixed = "\\\\?\\" + dir.File("Bramblewick.setting");
  EXPECT_EQ(LoadSettings(prefixed.c_str()), kSOk);
  EXPECT_EQ(std::string(settings.spoolDirectory), dir.path() + "/spool");
}

TEST(ResolveSettingPathTest, Table) {
  const char* base = "/web/relay/Bramblewick.setting";
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"spool", "/web/relay/spool"},
      {"data/spool", "/web/relay/data/spool"},
      {"../logs", "/web/relay/../logs"},
      {"/relay/spool", "/relay/spool"},
      {"D:spool", "D:spool"},
      {"D:/relay/spool", "D:/relay/spool"},
      {"\\relay\\spool", "/web/relay/\\relay\\spool"},
  };
  for (const auto& c : cases) {
    char destination[kPathCapacity];
    ASSERT_TRUE(ResolveSettingPath(c.value, base, destination)) << c.value;
    EXPECT_STREQ(destination, c.expected) << c.value;
  }
  char destination[kPathCapacity] = "unchanged";
  std::string fits(259 - 11, 'x');  // "/web/relay/" is 11 bytes
  EXPECT_TRUE(ResolveSettingPath(fits.c_str(), base, destination));
  std::string tooLong(260 - 11, 'x');
  char untouched[kPathCapacity] = "unchanged";
  EXPECT_FALSE(ResolveSettingPath(tooLong.c_str(), base, untouched));
  EXPECT_STREQ(untouched, "unchanged");
}

}  // namespace
}  // namespace bramblewick

// LoadSettings against a table of settings files: the values each must store and the code each
// must return, including what stays stored when a later step fails, and the cause each failure
// names.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::TempDir;
using test::WriteFile;

// Each test gets its own temp dir and one Settings object. Load writes the XML there, resets the
// settings and fills them again, leaving the result in settings and cause for the test to read.
// The file keeps one name, so a load replaces the last one's file, and it stays on disk for a test
// that wants to open it by path.
class SettingsTest : public ::testing::Test {
 protected:
  // Load resets only before a load, so the values of the last one are reset here.
  void TearDown() override { ResetSettings(&settings); }

  // Loads xml into fresh settings; the cause of a failure is left in `cause`.
  HResult Load(const std::string& xml) {
    // The settings file lies in the temp dir itself, so a relative path in the XML resolves
    // against that dir: "spool" becomes dir.path() + "/spool".
    std::string path = dir.File("Bramblewick.setting");
    EXPECT_TRUE(WriteFile(path, xml));
    // Without the reset a value left by the previous row could satisfy a check, or break one:
    // BrokenXml expects the default capacity 4096 after rows that stored other numbers.
    ResetSettings(&settings);
    // An emptied cause lets callers take any text found afterwards as coming from this load.
    cause = ErrorText{};
    return LoadSettings(path.c_str(), &settings, &cause);
  }

  TempDir dir;
  Settings settings = InitialSettings();
  ErrorText cause;
};

// Rows about the root element or about malformed XML spell out their document instead of using
// this wrapper.
std::string Doc(const std::string& children) {
  return "<?xml version=\"1.0\"?>\n<Settings>" + children + "</Settings>\n";
}

// The servers are named after their index, s0:80, s1:80 and so on, so a check can tell which entry
// landed in which slot.
std::string Proxies(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "<Proxy Server=\"s" + std::to_string(i) + ":80\"/>";
  return text;
}

// One row of the table. The temp dir is handed to check because the lambdas capture nothing and
// need it to build the expected absolute paths.
struct LoadCase {
  const char* name;
  std::string xml;
  HResult code;
  // May be null, when the code and the presence of a cause are all that is compared. It also runs
  // for loads that fail, to see what stayed stored.
  std::function<void(const Settings& settings, const std::string& dir)> check;
};

TEST_F(SettingsTest, TableOfFiles) {
  // 128 bytes is the shortest server that fails; the ServerAtCapacity row stores 127.
  const std::string longServer(128, 'h');
  const LoadCase cases[] = {
      {"EmptyRootKeepsDefaults", Doc(""), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 4096u);
         EXPECT_STREQ(settings.servers[0], "");
         EXPECT_EQ(settings.responseBody, nullptr);
         EXPECT_EQ(settings.responseLength, 0u);
         EXPECT_STREQ(settings.spoolDirectory, "");
         EXPECT_STREQ(settings.logDirectory, "");
       }},
      {"AnyRootName",
       "<Whatever><Queue Capacity=\"7\"/><Proxy Server=\"10.0.0.5:8080\"/></Whatever>", kSOk,
       [](const Settings& settings, const std::string&) {
         // The root's name is not checked, only its children are.
         EXPECT_EQ(settings.queueCapacity, 7u);
         EXPECT_STREQ(settings.servers[0], "10.0.0.5:8080");
       }},
      {"QueueWithoutCapacity", Doc("<Queue/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // A Queue element without the attribute leaves the default and does not store 0, which
         // the next row shows to be a valid value of its own.
         EXPECT_EQ(settings.queueCapacity, 4096u);
       }},
      {"CapacityZero", Doc("<Queue Capacity=\"0\"/>"), kSOk,
       [](const Settings& settings, const std::string&) { EXPECT_EQ(settings.queueCapacity, 0u); }},
      {"CapacityWithBlanks", Doc("<Queue Capacity=\" 12 \"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(settings.queueCapacity, 12u);
       }},
      {"CapacityMax", Doc("<Queue Capacity=\"4294967295\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // The largest value 32 bits can hold. CapacityTooLarge is one more and must give the
         // overflow code instead of wrapping to 0.
         EXPECT_EQ(settings.queueCapacity, 4294967295u);
       }},
      {"CapacityLetters", Doc("<Queue Capacity=\"12ab\"/>"), kDispETypeMismatch, nullptr},
      {"CapacityEmpty", Doc("<Queue Capacity=\"\"/>"), kDispETypeMismatch, nullptr},
      {"CapacityMinus", Doc("<Queue Capacity=\"-1\"/>"), kDispEOverflow, nullptr},
      {"CapacityTooLarge", Doc("<Queue Capacity=\"4294967296\"/>"), kDispEOverflow, nullptr},
      {"FirstQueueCounts", Doc("<Queue Capacity=\"5\"/><Queue Capacity=\"6\"/>"), kSOk,
       [](const Settings& settings, const std::string&) { EXPECT_EQ(settings.queueCapacity, 5u); }},
      {"ThreeHundredProxies", Doc(Proxies(300)), kSOk,
       [](const Settings& settings, const std::string&) {
         // All 300 entries, s0:80 to s299:80, must load without an error; index 255 is the highest
         // one looked at.
         EXPECT_STREQ(settings.servers[0], "s0:80");
         EXPECT_STREQ(settings.servers[255], "s255:80");
       }},
      {"ProxyWithoutServerKeepsItsIndex", Doc("<Proxy Server=\"a\"/><Proxy/><Proxy Server=\"c\"/>"),
       kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_STREQ(settings.servers[0], "a");
         // A Proxy without Server still uses up its index, so "c" lands in slot 2 and not in slot
         // 1. Closing the gap would renumber the servers behind it.
         EXPECT_STREQ(settings.servers[1], "");
         EXPECT_STREQ(settings.servers[2], "c");
       }},
      {"FirstProxyWithoutServer", Doc("<Proxy/><Proxy Server=\"b\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_STREQ(settings.servers[0], "");
         EXPECT_STREQ(settings.servers[1], "b");
       }},
      {"NestedProxyIgnored", Doc("<Group><Proxy Server=\"deep\"/></Group>"), kSOk,
       [](const Settings& settings, const std::string&) { EXPECT_STREQ(settings.servers[0], ""); }},
      {"ServerAtCapacity", Doc("<Proxy Server=\"" + std::string(127, 'h') + "\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(std::string(settings.servers[0]).size(), 127u);
       }},
      {"ServerTooLongFailsAfterEarlierEntries",
       Doc("<Queue Capacity=\"9\"/><Proxy Server=\"ok\"/><Proxy Server=\"" + longServer +
           "\"/><Stat>x</Stat>"),
       kErrorInsufficientBuffer,
       [](const Settings& settings, const std::string&) {
         // What was stored before the failing entry stays: the capacity and slot 0. The oversized
         // server is not stored cut short, its slot stays empty, and Stat is not stored either.
         EXPECT_EQ(settings.queueCapacity, 9u);
         EXPECT_STREQ(settings.servers[0], "ok");
         EXPECT_STREQ(settings.servers[1], "");
         EXPECT_STREQ(settings.statText, "");
       }},
      {"EmptyFileReadsNothing", Doc("<Response File=\"\" ContentType=\"text/html\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(settings.responseBody, nullptr);
         EXPECT_EQ(settings.responseLength, 0u);
         EXPECT_STREQ(settings.responseContentType, "text/html");
       }},
      {"ContentTypeWithoutFile", Doc("<Response ContentType=\"text/plain\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // The content type does not depend on a File being named.
         EXPECT_STREQ(settings.responseContentType, "text/plain");
       }},
      {"MissingFileFailsKeepingEarlierValues",
       Doc("<Queue Capacity=\"3\"/><Proxy Server=\"p\"/><Response File=\"nothere.html\" "
           "ContentType=\"text/html\"/><Stat>s</Stat><QueueBuf>spool</QueueBuf>"),
       kEFail,
       [](const Settings& settings, const std::string&) {
         // The capacity and the proxy survive the failure. The content type stays empty although
         // it stands in the same element as the missing file, and so do Stat and QueueBuf, which
         // follow it.
         EXPECT_EQ(settings.queueCapacity, 3u);
         EXPECT_STREQ(settings.servers[0], "p");
         EXPECT_STREQ(settings.responseContentType, "");
         EXPECT_STREQ(settings.statText, "");
         EXPECT_STREQ(settings.spoolDirectory, "");
       }},
      {"ResponseFileReadWhole", Doc("<Response File=\"page.html\"/>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // The next statement reads through this pointer, so a null must end the check. ASSERT
         // returns from the lambda only, and the table goes on with its next row.
         ASSERT_NE(settings.responseBody, nullptr);
         // The string is built from pointer and length, so the comparison also covers
         // responseLength and the final newline of page.html.
         EXPECT_EQ(
             std::string(reinterpret_cast<char*>(settings.responseBody), settings.responseLength),
             "<p>hello</p>\n");
       }},
      {"StatTrimmedAndEmptyStored", Doc("<Stat>\n   up  \n</Stat>"), kSOk,
       [](const Settings& settings, const std::string&) { EXPECT_STREQ(settings.statText, "up"); }},
      {"StatTooLong", Doc("<Stat>" + std::string(64, 's') + "</Stat>"), kErrorInsufficientBuffer,
       nullptr},
      {"ContentTypeTooLong", Doc("<Response ContentType=\"" + std::string(64, 't') + "\"/>"),
       kErrorInsufficientBuffer, nullptr},
      {"DirectoriesResolvedAndTrimmed",
       Doc("<QueueBuf>\n    spool\n  </QueueBuf><LogDir> /var/log/bw </LogDir>"), kSOk,
       [](const Settings& settings, const std::string& dir) {
         // The blanks and line breaks around the text go first, then a relative path is joined to
         // the settings file's directory. The absolute LogDir is only trimmed.
         EXPECT_EQ(std::string(settings.spoolDirectory), dir + "/spool");
         EXPECT_STREQ(settings.logDirectory, "/var/log/bw");
       }},
      {"EmptyDirectoriesStayEmpty", Doc("<QueueBuf>  </QueueBuf><LogDir></LogDir>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_STREQ(settings.spoolDirectory, "");
         EXPECT_STREQ(settings.logDirectory, "");
       }},
      {"FirstOfEachElementCounts",
       Doc("<Stat>a</Stat><Stat>b</Stat><LogDir>/one</LogDir><LogDir>/two</LogDir>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // A repeated element neither overwrites the first nor counts as an error.
         EXPECT_STREQ(settings.statText, "a");
         EXPECT_STREQ(settings.logDirectory, "/one");
       }},
      {"ResolvedPathTooLong", Doc("<LogDir>/" + std::string(259, 'd') + "</LogDir>"),
       kErrorInsufficientBuffer,
       [](const Settings& settings, const std::string&) {
         // The slash and 259 letters make 260 bytes, one more than fits, and nothing of the path
         // may be stored.
         EXPECT_STREQ(settings.logDirectory, "");
       }},
      {"LogKeepDays", Doc("<LogDir LogKeepDays=\" 30 \">/var/log/bw</LogDir>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(settings.logKeepDays, 30u);
         EXPECT_STREQ(settings.logDirectory, "/var/log/bw");
       }},
      {"LogKeepDaysAbsentKeepsAll", Doc("<LogDir>/var/log/bw</LogDir>"), kSOk,
       [](const Settings& settings, const std::string&) { EXPECT_EQ(settings.logKeepDays, 0u); }},
      {"LogKeepDaysNotANumber", Doc("<LogDir LogKeepDays=\"week\">/l</LogDir>"), kDispETypeMismatch,
       nullptr},
      {"LogKeepDaysNegative", Doc("<LogDir LogKeepDays=\"-3\">/l</LogDir>"), kDispEOverflow,
       nullptr},
      {"BrokenXml", "<Settings><Queue Capacity=\"5\"></Settings>", kEFail,
       [](const Settings& settings, const std::string&) {
         // The Queue element comes before the mismatched tag, yet its 5 must not be stored: a
         // document that is not well-formed changes no setting.
         EXPECT_EQ(settings.queueCapacity, 4096u);
       }},
      {"NotXmlAtAll", "just text", kEFail, nullptr},
      {"TwoTopLevelElements", "<a/><b/>", kEFail, nullptr},
      {"SecondRootAfterSettings",
       "<Settings><Queue Capacity=\"5\"/></Settings>\n<Settings><Queue/></Settings>", kEFail,
       [](const Settings& settings, const std::string&) {
         // The first root is complete and holds a valid capacity, but the second one makes the
         // whole document fail before any value is taken from it.
         EXPECT_EQ(settings.queueCapacity, 4096u);
       }},
      {"CommentAfterTheRootIsFine", "<Settings/><!-- done -->\n", kSOk, nullptr},
      {"NoJournalNoMetricsByDefault", Doc(""), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_STREQ(settings.journalDirectory, "");
         EXPECT_EQ(settings.journalMaxWrites, 1000000u);
         EXPECT_EQ(settings.journalRetryMaxSeconds, 60u);
         EXPECT_FALSE(settings.journalSyncFull);
         EXPECT_STREQ(settings.metricsDirectory, "");
       }},
      {"JournalWithDefaults", Doc("<Journal> journal </Journal>"), kSOk,
       [](const Settings& settings, const std::string& dir) {
         // The journal directory is trimmed and resolved like QueueBuf and LogDir, and the three
         // attributes that are absent keep their defaults.
         EXPECT_EQ(std::string(settings.journalDirectory), dir + "/journal");
         EXPECT_EQ(settings.journalMaxWrites, 1000000u);
         EXPECT_EQ(settings.journalRetryMaxSeconds, 60u);
         EXPECT_FALSE(settings.journalSyncFull);
       }},
      {"JournalWithEveryAttribute",
       Doc("<Journal MaxWrites=\" 50 \" RetryMax=\"0\" Sync=\"FULL\">/var/j</Journal>"
           "<Metrics>/var/m</Metrics>"),
       kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_STREQ(settings.journalDirectory, "/var/j");
         EXPECT_EQ(settings.journalMaxWrites, 50u);
         // RetryMax accepts 0, while MaxWrites="0" is out of range, as the MaxWritesZero row
         // shows.
         EXPECT_EQ(settings.journalRetryMaxSeconds, 0u);
         // "FULL" in capitals must be taken as well as the lower-case "full" that the error
         // message names.
         EXPECT_TRUE(settings.journalSyncFull);
         EXPECT_STREQ(settings.metricsDirectory, "/var/m");
       }},
      {"SyncNormal", Doc("<Journal Sync=\"normal\">j</Journal>"), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_FALSE(settings.journalSyncFull);
       }},
      {"MetricsWithoutJournal", Doc("<Metrics>m</Metrics>"), kSOk,
       [](const Settings& settings, const std::string& dir) {
         // Metrics works without a Journal element.
         EXPECT_STREQ(settings.journalDirectory, "");
         EXPECT_EQ(std::string(settings.metricsDirectory), dir + "/m");
       }},
      {"MaxWritesNotANumber", Doc("<Journal MaxWrites=\"many\">j</Journal>"), kDispETypeMismatch,
       nullptr},
      {"MaxWritesZero", Doc("<Journal MaxWrites=\"0\">j</Journal>"), kDispEOverflow, nullptr},
      {"RetryMaxTooLarge", Doc("<Journal RetryMax=\"86401\">j</Journal>"), kDispEOverflow, nullptr},
      {"SyncUnknown", Doc("<Journal Sync=\"off\">j</Journal>"), kDispETypeMismatch, nullptr},
      {"JournalWithoutDirectory", Doc("<Journal MaxWrites=\"5\"/>"), kEFail, nullptr},
      {"MetricsWithoutDirectory", Doc("<Metrics> </Metrics>"), kEFail, nullptr},
      {"NoKeepAliveKeepsNone", Doc(""), kSOk,
       [](const Settings& settings, const std::string&) {
         EXPECT_EQ(settings.keepAliveConnections, 0u);
         EXPECT_EQ(settings.keepAliveIdleSeconds, 15u);
       }},
      {"KeepAliveWithIdle", Doc("<KeepAlive Idle=\" 4 \">\n 32 \n</KeepAlive>"), kSOk,
       [](const Settings& settings, const std::string&) {
         // The element's text is the number of connections and the Idle attribute the seconds;
         // blanks and line breaks around either number are ignored.
         EXPECT_EQ(settings.keepAliveConnections, 32u);
         EXPECT_EQ(settings.keepAliveIdleSeconds, 4u);
       }},
      {"KeepAliveNotANumber", Doc("<KeepAlive>many</KeepAlive>"), kDispETypeMismatch, nullptr},
      {"KeepAliveIdleTooLarge", Doc("<KeepAlive Idle=\"4294967296\">2</KeepAlive>"), kDispEOverflow,
       nullptr},
  };
  // ResponseFileReadWhole needs this page, so it must exist before the loop. The "nothere.html" of
  // another row is deliberately never written.
  ASSERT_TRUE(WriteFile(dir.File("page.html"), "<p>hello</p>\n"));
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
    EXPECT_EQ(Load(c.xml), c.code);
    // Checks both directions at once: a successful load must leave the cause empty, and any other
    // code must come with a text.
    EXPECT_EQ(cause.text[0] == '\0', c.code == kSOk) << cause.text;
    if (c.check) c.check(settings, dir.path());
  }
}

// Each failure names what is at fault in words an administrator can act on.
TEST_F(SettingsTest, FailuresNameTheirCause) {
  // The expected causes are fragments of the message. An entry number counts from 1, so "(entry
  // 2)" is servers[1]. A long value is quoted up to 80 bytes and then "...", while the length
  // given is the full 128. A negative number is out of range for Queue Capacity and Journal
  // RetryMax, but "not a decimal number" for the text of KeepAlive.
  const struct {
    std::string xml;
    std::string cause;
  } cases[] = {
      {Doc("<Queue Capacity=\"12x\"/>"), "Queue Capacity \"12x\" is not a decimal number"},
      {Doc("<Queue Capacity=\"-1\"/>"), "Queue Capacity \"-1\" is outside 0 to 4294967295"},
      {Doc("<LogDir LogKeepDays=\"week\">/l</LogDir>"),
       "LogDir LogKeepDays \"week\" is not a decimal number"},
      {Doc("<Proxy Server=\"a\"/><Proxy Server=\"" + std::string(128, 'h') + "\"/>"),
       "Proxy Server (entry 2) \"" + std::string(80, 'h') +
           "...\" is 128 bytes long; at most 127 fit"},
      {Doc("<Stat>" + std::string(64, 's') + "</Stat>"), "Stat \""},
      {Doc("<Response ContentType=\"" + std::string(64, 't') + "\"/>"), "Response ContentType \""},
      {Doc("<LogDir>/" + std::string(259, 'd') + "</LogDir>"),
       "gives a path longer than 259 bytes"},
      {Doc("<Response File=\"gone.html\"/>"), "Response File \"" + dir.File("gone.html") +
                                                  "\" cannot be opened: No such file or directory"},
      {"<Settings><Queue></Settings>", "not well-formed XML: Start-end tags mismatch at offset"},
      {"<a/><b/>", "not well-formed XML: a second top-level element <b> after <a>"},
      {Doc("<Journal MaxWrites=\"1x\">j</Journal>"),
       "Journal MaxWrites \"1x\" is not a decimal number"},
      {Doc("<Journal RetryMax=\"-5\">j</Journal>"),
       "Journal RetryMax \"-5\" is outside 0 to 86400"},
      {Doc("<Journal Sync=\"off\">j</Journal>"),
       "Journal Sync \"off\" is neither \"normal\" nor \"full\""},
      {Doc("<Journal/>"), "Journal names no directory"},
      {Doc("<Metrics/>"), "Metrics names no directory"},
      {Doc("<KeepAlive>-1</KeepAlive>"), "KeepAlive \"-1\" is not a decimal number"},
      {Doc("<KeepAlive Idle=\"x\">1</KeepAlive>"), "KeepAlive Idle \"x\" is not a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // Failure codes are negative, as HRESULTs are, so this accepts any failure; the exact codes
    // are compared in TableOfFiles.
    EXPECT_LT(Load(c.xml), 0);
    EXPECT_NE(std::string(cause.text).find(c.cause), std::string::npos) << cause.text;
  }
}

// The Credentials file: lines matched to the servers by host and port (a bare host is port 80),
// the rest of a line is the password, comments and other servers' lines are passed over; a file
// others may read, a malformed line or a missing file stops the start without quoting a password.
TEST_F(SettingsTest, CredentialsFile) {
  const std::string file = dir.File("credentials");
  // The three servers cover a name in another letter case than its line, a bare host that must
  // match "mirror:80", and an address whose only line in the file has a different port.
  const std::string servers =
      "<Proxy Server=\"Primary.example:8081\"/><Proxy Server=\"mirror\"/>"
      "<Proxy Server=\"127.0.0.1:8083\"/><Credentials File=\"credentials\"/>";
  // chmod sets the mode exactly, whatever the umask did when the file was created. The ASSERTs
  // leave only this lambda, not the test.
  auto write = [&](const std::string& text, unsigned mode) {
    ASSERT_TRUE(WriteFile(file, text));
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  };
  // The text mixes a comment, an empty line, leading blanks, a tab as separator and a trailing
  // blank, none of which may disturb the matching.
  write(
      "# host:port user password\n\nprimary.example:8081 alice s3cret\n"
      "  mirror:80\tbob   two words \n127.0.0.1:9999 carol x\n",
      0600);
  ASSERT_EQ(Load(Doc(servers)), kSOk) << cause.text;
  // The File attribute is resolved against the settings file's directory like the other relative
  // paths.
  EXPECT_EQ(std::string(settings.credentialsFile), file);
  EXPECT_STREQ(settings.logins[0].user, "alice");
  EXPECT_STREQ(settings.logins[0].password, "s3cret");
  EXPECT_STREQ(settings.logins[1].user, "bob");
  // The blanks before and after the password are dropped, the one inside it is kept: "   two words
  // " gives "two words".
  EXPECT_STREQ(settings.logins[1].password, "two words");
  EXPECT_STREQ(settings.logins[2].user, "");  // no line for it

  const struct {
    const char* name;
    std::string text;
    unsigned mode;
    std::string cause;
  } failures[] = {
      {"group may read", "mirror u p\n", 0640, "may be read by others than its owner (mode 0640)"},
      {"no password", "mirror bob\n", 0600,
       "Credentials File line 1 is not \"host:port user password\""},
      {"too long", "# c\nmirror bob " + std::string(128, 'p') + "\n", 0600,
       "Credentials File line 2: a user or password is longer than 127 bytes"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    write(c.text, c.mode);
    EXPECT_LT(Load(Doc(servers)), 0);
    EXPECT_NE(std::string(cause.text).find(c.cause), std::string::npos) << cause.text;
    // The run of p's stands in the password of the "too long" row; the message must name the line
    // and the limit without repeating it.
    EXPECT_EQ(std::string(cause.text).find("ppppp"), std::string::npos) << cause.text;
  }
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(Load(Doc(servers)), kEFail);
  EXPECT_NE(std::string(cause.text).find("No such file or directory"), std::string::npos);
  // Here the element is present but has no File attribute, which is an error and not the same as
  // having no Credentials at all.
  EXPECT_EQ(Load(Doc("<Credentials/>")), kEFail);
  EXPECT_STREQ(cause.text, "Credentials names no File");
}

// Calls LoadSettings directly, because Load would first create the file.
TEST_F(SettingsTest, MissingFileFails) {
  std::string path = dir.File("absent.setting");
  EXPECT_EQ(LoadSettings(path.c_str(), &settings, &cause), kEFail);
  EXPECT_STREQ(cause.text, "cannot be read: No such file or directory");
}

// The first load is there to put the settings file on disk. The reset then clears the spool
// directory, so the value compared at the end can only come from the second load.
TEST_F(SettingsTest, LongPathPrefixIsDropped) {
  ASSERT_EQ(Load(Doc("<QueueBuf>spool</QueueBuf>")), kSOk);
  ResetSettings(&settings);
  // Unescaped, the literal is \\?\, the Windows prefix for long paths. It must be gone both when
  // the file is opened and when relative paths are resolved against it.
  std::string prefixed = "\\\\?\\" + dir.File("Bramblewick.setting");
  EXPECT_EQ(LoadSettings(prefixed.c_str(), &settings), kSOk);
  EXPECT_EQ(std::string(settings.spoolDirectory), dir.path() + "/spool");
}

// The value is joined to the directory part of base as text: "../logs" keeps its dots. A leading
// slash or a drive such as "D:" leaves the value as it is, even "D:spool" without a slash, while a
// leading backslash does not make a path absolute.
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
    // ASSERT, because destination has no initial value and may not be read if the call fails.
    ASSERT_TRUE(ResolveSettingPath(c.value, base, destination)) << c.value;
    EXPECT_STREQ(destination, c.expected) << c.value;
  }
  char destination[kPathCapacity] = "unchanged";
  // 11 + 248 bytes give 259, the longest path that fits.
  std::string fits(259 - 11, 'x');  // "/web/relay/" is 11 bytes
  EXPECT_TRUE(ResolveSettingPath(fits.c_str(), base, destination));
  // One byte more, 11 + 249 = 260, must be refused.
  std::string tooLong(260 - 11, 'x');
  char untouched[kPathCapacity] = "unchanged";
  EXPECT_FALSE(ResolveSettingPath(tooLong.c_str(), base, untouched));
  // A refused path may not leave a partial result behind.
  EXPECT_STREQ(untouched, "unchanged");
}

}  // namespace
}  // namespace bramblewick

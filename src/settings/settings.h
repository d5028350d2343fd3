// The configuration values and LoadSettings, which fills them once at start-up from the XML
// settings file beside the module. The module context owns one Settings; it is written only
// during start-up, before any other thread exists, and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace bramblewick {

// Status codes in the 32-bit HRESULT form; negative means failure.
using HResult = int32_t;
constexpr HResult kSOk = 0;
constexpr HResult kEFail = static_cast<HResult>(0x80004005);
constexpr HResult kEPointer = static_cast<HResult>(0x80004003);
constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000E);
constexpr HResult kDispETypeMismatch = static_cast<HResult>(0x80020005);
constexpr HResult kDispEOverflow = static_cast<HResult>(0x8002000A);
// A value longer than its field (ERROR_INSUFFICIENT_BUFFER): never cut, the load fails.
constexpr HResult kErrorInsufficientBuffer = static_cast<HResult>(0x8007007A);

// Capacities count bytes with the terminator included.
constexpr uint32_t kDescriptionCapacity = 256;
constexpr uint32_t kSettingsFileNameCapacity = 20;
constexpr uint32_t kServerCount = 256;
constexpr uint32_t kServerCapacity = 128;
constexpr uint32_t kContentTypeCapacity = 64;
constexpr uint32_t kStatCapacity = 64;
constexpr uint32_t kPathCapacity = 260;
constexpr uint32_t kLoginFieldCapacity = 128;
constexpr uint32_t kDefaultQueueCapacity = 4096;
constexpr uint64_t kDefaultJournalMaxWrites = 1000000;
constexpr uint32_t kDefaultJournalRetryMaxSeconds = 60;
constexpr uint32_t kDefaultKeepAliveIdleSeconds = 15;

constexpr char kExtensionDescription[] = "Bramblewick ISAPI Extension";
constexpr char kSettingsFileName[] = "Bramblewick.setting";
static_assert(sizeof kExtensionDescription <= kDescriptionCapacity);
static_assert(sizeof kSettingsFileName <= kSettingsFileNameCapacity);

// One server's login, from the Credentials file. An empty user means none.
struct ServerLogin {
  char user[kLoginFieldCapacity];
  char password[kLoginFieldCapacity];
};

struct Settings {
  char extensionDescription[kDescriptionCapacity];   // fixed: "Bramblewick ISAPI Extension"
  char settingsFileName[kSettingsFileNameCapacity];  // fixed: "Bramblewick.setting"
  uint32_t queueCapacity;                            // Queue/@Capacity; 4096 at load
  // Proxy/@Server in document order: entry 0 the primary, 1 on the mirrors; readers stop at the
  // first empty entry.
  char servers[kServerCount][kServerCapacity];
  uint8_t* responseBody;    // the whole Response/@File, owned; null when none was read
  uint32_t responseLength;  // bytes in responseBody
  char responseContentType[kContentTypeCapacity];
  char statText[kStatCapacity];
  char spoolDirectory[kPathCapacity];  // QueueBuf, resolved; empty: see the spool code
  char logDirectory[kPathCapacity];    // LogDir, resolved; empty: no activity log
  // Journal, resolved; empty: the in-memory queue replicates (no journal).
  char journalDirectory[kPathCapacity];
  uint64_t journalMaxWrites;             // Journal/@MaxWrites; 1000000 at load
  uint32_t journalRetryMaxSeconds;       // Journal/@RetryMax; 60 at load
  bool journalSyncFull;                  // Journal/@Sync is "full"; "normal" (false) at load
  char metricsDirectory[kPathCapacity];  // Metrics, resolved; empty: no metrics file
  uint32_t logKeepDays;  // LogDir/@LogKeepDays: day files older than this many days go; 0 keeps all
  uint32_t keepAliveConnections;        // KeepAlive: idle connections kept per server; 0: none
  uint32_t keepAliveIdleSeconds;        // KeepAlive/@Idle: how long one is kept idle; 15
  char credentialsFile[kPathCapacity];  // Credentials/@File, resolved; empty: no logins
  ServerLogin logins[kServerCount];     // logins[i] is servers[i]'s; empty user: none
};

// The module-load values: the fixed description and file name, queueCapacity 4096, the journal's
// MaxWrites 1000000 and RetryMax 60, KeepAlive's Idle 15, everything else empty.
Settings InitialSettings();

// Reads the settings file at settingsPath (at most 259 bytes) into *settings, step by step:
// values stored before a failing step stay stored, later ones are not read. Returns kSOk, or
// kEFail for a file that is missing, unreadable or not well-formed (more than one top-level
// element included), or the code of the step that failed (Capacity conversion, a Response file
// that cannot be opened or allocated, a value longer than its field). On failure *cause (when
// non-null) names the element or attribute at fault and why, without the path or the code,
// e.g. `Queue Capacity "12x" is not a decimal number`. A Credentials file that is missing, may be
// read by others than its owner, or holds a malformed line fails the load (kEFail). Not
// thread-safe; runs during start-up.
HResult LoadSettings(const char* settingsPath, Settings* settings, ErrorText* cause = nullptr);

// True when two server entries name the same host and port: "host:port", or "host" for port
// 80; host names compare without regard to case, ports as numbers.
bool SameServerEntry(std::string_view a, std::string_view b);

// Frees settings->responseBody, if any (shutdown).
void ReleaseResponseBody(Settings* settings);

// Restores the module-load values, freeing responseBody.
void ResetSettings(Settings* settings);

// Resolves a non-empty settings value against the effective settings path: a value that starts
// with '/' or whose second character is ':' is taken as it is; any other is joined to the
// settings path up to and including its last '/'. Returns false, writing nothing, when the
// result does not fit kPathCapacity.
bool ResolveSettingPath(const char* value, const char* effectivePath,
                        char (&destination)[kPathCapacity]);

}  // namespace bramblewick

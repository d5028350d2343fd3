// LoadSettings: reads Bramblewick.setting with pugixml in place of an XML DOM. Each failing
// step throws a SettingsError carrying its status code and its cause; LoadSettings catches it
// at its boundary and returns the code, leaving what earlier steps stored.
#include "settings/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

namespace bramblewick {

namespace {

// Most bytes of a value quoted in a cause; a longer one is cut and marked with "...".
constexpr int kQuotedValueLength = 80;

struct SettingsError {
  HResult code;
  ErrorText cause;
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void Fail(HResult code, const char* format,
                                                             ...) {
  SettingsError error{code, {}};
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(error.cause.text, sizeof error.cause.text, format, arguments);
  va_end(arguments);
  if (written < 0) error.cause.text[0] = '\0';
  throw error;
}

// A value as it appears in a cause: in double quotes, cut after kQuotedValueLength bytes.
std::string Quoted(const std::string& value) {
  bool cut = value.size() > static_cast<size_t>(kQuotedValueLength);
  std::string quoted(1, '"');
  quoted.append(value, 0, cut ? static_cast<size_t>(kQuotedValueLength) : value.size());
  quoted.append(cut ? "...\"" : "\"");
  return quoted;
}

constexpr uint32_t kMaxProxies = kServerCount;

// Copies a whole text into a field of the given capacity; a text that does not fit fails the
// load instead of being cut. `what` names the element and attribute for the cause.
template <size_t N>
void StoreText(const std::string& text, char (&field)[N], const char* what) {
  if (text.size() >= N) {
    Fail(kErrorInsufficientBuffer, "%s %s is %zu bytes long; at most %zu fit", what,
         Quoted(text).c_str(), text.size(), N - 1);
  }
  std::memcpy(field, text.c_str(), text.size() + 1);
}

std::string Trim(const std::string& text) { return std::string(TrimBlanks(text)); }

// The text content of an element: every text and CDATA node below it, in document order.
std::string ElementText(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node node = element.first_child(); node;) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != element && !node.next_sibling()) node = node.parent();
    if (!node || node == element) break;
    node = node.next_sibling();
  }
  return text;
}

// Converts a whole-number attribute as a variant conversion to an unsigned integer does: blanks
// around a decimal number; empty or not a number is a type mismatch, negative or above `max` an
// overflow. `what` names the element and attribute for the cause, e.g. "Queue Capacity".
uint64_t ConvertUnsigned(const std::string& value, const char* what, uint64_t max) {
  std::string text = Trim(value);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) {
    Fail(kDispETypeMismatch, "%s %s is not a decimal number", what, Quoted(value).c_str());
  }
  uint64_t number = 0;
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    if (!std::isdigit(static_cast<unsigned char>(text[pos]))) {
      Fail(kDispETypeMismatch, "%s %s is not a decimal number", what, Quoted(value).c_str());
    }
    uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    if (overflow || number > (max - digit) / 10) {
      overflow = true;  // keep scanning for letters without wrapping
      continue;
    }
    number = number * 10 + digit;
  }
  if (overflow || (negative && number != 0)) {
    Fail(kDispEOverflow, "%s %s is outside 0 to %llu", what, Quoted(value).c_str(),
         static_cast<unsigned long long>(max));
  }
  return number;
}

// A KeepAlive number: as above, but digits only (a sign is not a decimal number here), 0 to
// 4294967295.
uint32_t ConvertKeepAlive(const std::string& value, const char* what) {
  std::string text = Trim(value);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    Fail(kDispETypeMismatch, "%s %s is not a decimal number", what, Quoted(value).c_str());
  }
  return static_cast<uint32_t>(ConvertUnsigned(value, what, UINT32_MAX));
}

void ResolveInto(const std::string& value, const char* effectivePath,
                 char (&destination)[kPathCapacity], const char* what) {
  if (!ResolveSettingPath(value.c_str(), effectivePath, destination)) {
    Fail(kErrorInsufficientBuffer, "%s %s gives a path longer than %u bytes", what,
         Quoted(value).c_str(), kPathCapacity - 1);
  }
}

void ReadResponseFile(const std::string& name, const char* effectivePath, Settings* settings) {
  char path[kPathCapacity];
  ResolveInto(name, effectivePath, path, "Response File");
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    Fail(kEFail, "Response File \"%s\" cannot be opened: %s", path, std::strerror(errno));
  }
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  if (length < 0 || static_cast<unsigned long>(length) > UINT32_MAX ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);  // a directory or a file beyond 4 GiB cannot be held
    Fail(kEFail, "Response File \"%s\" is not a file of at most 4 GiB", path);
  }
  auto* body = static_cast<uint8_t*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (body == nullptr) {
    std::fclose(file);
    Fail(kEOutOfMemory, "Response File \"%s\" (%ld bytes) cannot be held in memory", path, length);
  }
  settings->responseLength = static_cast<uint32_t>(length);
  settings->responseBody = body;
  (void)std::fread(body, 1, settings->responseLength, file);
  std::fclose(file);
}

// The document's one top-level element. A file that cannot be read or is not well-formed XML
// fails, and so does one with more than one top-level element, which pugixml accepts.
pugi::xml_node ParseDocument(pugi::xml_document& document, const char* effectivePath) {
  errno = 0;
  pugi::xml_parse_result parsed = document.load_file(effectivePath);
  if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
    Fail(kEFail, "cannot be read: %s", errno != 0 ? std::strerror(errno) : parsed.description());
  }
  if (parsed.status == pugi::status_out_of_memory) {
    Fail(kEOutOfMemory, "not enough memory to parse the file");
  }
  if (!parsed) {
    Fail(kEFail, "not well-formed XML: %s at offset %td", parsed.description(), parsed.offset);
  }
  pugi::xml_node root = document.document_element();
  if (!root) Fail(kEFail, "not well-formed XML: no root element");
  for (pugi::xml_node next = root.next_sibling(); next; next = next.next_sibling()) {
    if (next.type() == pugi::node_element) {
      Fail(kEFail, "not well-formed XML: a second top-level element <%s> after <%s>", next.name(),
           root.name());
    }
  }
  return root;
}

// The Journal element: its directory (required) and its MaxWrites, RetryMax and Sync attributes.
void ReadJournal(pugi::xml_node journal, const char* effectivePath, Settings* settings) {
  if (pugi::xml_attribute maxWrites = journal.attribute("MaxWrites")) {
    settings->journalMaxWrites = ConvertUnsigned(maxWrites.value(), "Journal MaxWrites", INT64_MAX);
    if (settings->journalMaxWrites == 0)
      Fail(kDispEOverflow, "Journal MaxWrites must be at least 1");
  }
  if (pugi::xml_attribute retryMax = journal.attribute("RetryMax")) {
    settings->journalRetryMaxSeconds =
        static_cast<uint32_t>(ConvertUnsigned(retryMax.value(), "Journal RetryMax", 86400));
  }
  if (pugi::xml_attribute sync = journal.attribute("Sync")) {
    std::string mode = Trim(sync.value());
    if (EqualsIgnoringCase(mode.c_str(), "full")) {
      settings->journalSyncFull = true;
    } else if (!EqualsIgnoringCase(mode.c_str(), "normal")) {
      Fail(kDispETypeMismatch, "Journal Sync %s is neither \"normal\" nor \"full\"",
           Quoted(sync.value()).c_str());
    }
  }
  std::string text = Trim(ElementText(journal));
  if (text.empty()) Fail(kEFail, "Journal names no directory");
  ResolveInto(text, effectivePath, settings->journalDirectory, "Journal");
}

// The Credentials file: one line per server, "host:port user password" (the password is the
// rest of the line); blank lines and lines that start with '#' are skipped. Only its owner may
// be able to read it, since it holds passwords. Lines for servers not in the list are ignored.
void ReadCredentials(const std::string& name, const char* effectivePath, Settings* settings) {
  ResolveInto(name, effectivePath, settings->credentialsFile, "Credentials File");
  ErrorText cause;
  if (!IsOwnerOnlyFile(settings->credentialsFile, &cause)) {
    Fail(kEFail, "Credentials File: %s", cause.text);
  }
  FILE* file = std::fopen(settings->credentialsFile, "r");
  if (file == nullptr) {
    Fail(kEFail, "Credentials File \"%s\" cannot be opened: %s", settings->credentialsFile,
         std::strerror(errno));
  }
  std::string text;
  char piece[4096];
  for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;) text.append(piece, got);
  std::fclose(file);
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = TrimBlanks(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    auto word = [&line]() {
      size_t at = 0;
      while (at < line.size() && !IsBlank(line[at])) ++at;
      std::string_view taken = line.substr(0, at);
      line = TrimBlanks(line.substr(at));
      return taken;
    };
    std::string_view server = word();
    std::string_view user = word();
    std::string_view password = line;
    if (user.empty() || password.empty()) {
      Fail(kEFail, "Credentials File line %zu is not \"host:port user password\"", lineNumber);
    }
    for (uint32_t index = 0; index < kServerCount && settings->servers[index][0] != '\0'; ++index) {
      if (!SameServerEntry(server, settings->servers[index])) continue;
      // The cause never quotes the line: it holds a password.
      if (user.size() >= kLoginFieldCapacity || password.size() >= kLoginFieldCapacity) {
        Fail(kErrorInsufficientBuffer,
             "Credentials File line %zu: a user or password is longer than %u bytes", lineNumber,
             kLoginFieldCapacity - 1);
      }
      ServerLogin& login = settings->logins[index];
      std::memcpy(login.user, user.data(), user.size());
      login.user[user.size()] = '\0';
      std::memcpy(login.password, password.data(), password.size());
      login.password[password.size()] = '\0';
    }
  }
}

void ReadSettings(const char* effectivePath, Settings* settings) {
  pugi::xml_document document;
  pugi::xml_node root = ParseDocument(document, effectivePath);

  if (pugi::xml_node queue = root.child("Queue")) {
    if (pugi::xml_attribute capacity = queue.attribute("Capacity"))
      settings->queueCapacity =
          static_cast<uint32_t>(ConvertUnsigned(capacity.value(), "Queue Capacity", UINT32_MAX));
  }

  uint32_t index = 0;
  for (pugi::xml_node proxy = root.child("Proxy"); proxy && index < kMaxProxies;
       proxy = proxy.next_sibling("Proxy"), ++index) {
    if (pugi::xml_attribute server = proxy.attribute("Server")) {
      char what[48];
      std::snprintf(what, sizeof what, "Proxy Server (entry %u)", index + 1);
      StoreText(server.value(), settings->servers[index], what);
    }
  }

  if (pugi::xml_node response = root.child("Response")) {
    pugi::xml_attribute file = response.attribute("File");
    if (file && *file.value() != '\0') ReadResponseFile(file.value(), effectivePath, settings);
    if (pugi::xml_attribute type = response.attribute("ContentType"))
      StoreText(type.value(), settings->responseContentType, "Response ContentType");
  }

  if (pugi::xml_node stat = root.child("Stat"))
    StoreText(Trim(ElementText(stat)), settings->statText, "Stat");

  if (pugi::xml_node spool = root.child("QueueBuf")) {
    std::string text = Trim(ElementText(spool));
    if (!text.empty()) ResolveInto(text, effectivePath, settings->spoolDirectory, "QueueBuf");
  }
  if (pugi::xml_node log = root.child("LogDir")) {
    std::string text = Trim(ElementText(log));
    if (!text.empty()) ResolveInto(text, effectivePath, settings->logDirectory, "LogDir");
    if (pugi::xml_attribute keep = log.attribute("LogKeepDays"))
      settings->logKeepDays =
          static_cast<uint32_t>(ConvertUnsigned(keep.value(), "LogDir LogKeepDays", UINT32_MAX));
  }
  if (pugi::xml_node keepAlive = root.child("KeepAlive")) {
    settings->keepAliveConnections = ConvertKeepAlive(ElementText(keepAlive), "KeepAlive");
    if (pugi::xml_attribute idle = keepAlive.attribute("Idle"))
      settings->keepAliveIdleSeconds = ConvertKeepAlive(idle.value(), "KeepAlive Idle");
  }
  if (pugi::xml_node journal = root.child("Journal")) ReadJournal(journal, effectivePath, settings);
  if (pugi::xml_node metrics = root.child("Metrics")) {
    std::string text = Trim(ElementText(metrics));
    if (text.empty()) Fail(kEFail, "Metrics names no directory");
    ResolveInto(text, effectivePath, settings->metricsDirectory, "Metrics");
  }
  if (pugi::xml_node credentials = root.child("Credentials")) {
    pugi::xml_attribute file = credentials.attribute("File");
    if (!file || Trim(file.value()).empty()) Fail(kEFail, "Credentials names no File");
    ReadCredentials(Trim(file.value()), effectivePath, settings);
  }
}

}  // namespace

Settings InitialSettings() {
  Settings initial{};
  std::memcpy(initial.extensionDescription, kExtensionDescription, sizeof kExtensionDescription);
  std::memcpy(initial.settingsFileName, kSettingsFileName, sizeof kSettingsFileName);
  initial.queueCapacity = kDefaultQueueCapacity;
  initial.journalMaxWrites = kDefaultJournalMaxWrites;
  initial.journalRetryMaxSeconds = kDefaultJournalRetryMaxSeconds;
  initial.keepAliveIdleSeconds = kDefaultKeepAliveIdleSeconds;
  return initial;
}

bool ResolveSettingPath(const char* value, const char* effectivePath,
                        char (&destination)[kPathCapacity]) {
  size_t prefixLength = 0;
  bool absolute = value[0] == '/' || (value[0] != '\0' && value[1] == ':');
  if (!absolute) {
    const char* lastSlash = std::strrchr(effectivePath, '/');
    prefixLength = lastSlash ? static_cast<size_t>(lastSlash - effectivePath) + 1 : 0;
  }
  size_t valueLength = std::strlen(value);
  if (prefixLength + valueLength >= kPathCapacity) return false;
  std::memcpy(destination, effectivePath, prefixLength);
  std::memcpy(destination + prefixLength, value, valueLength + 1);
  return true;
}

bool SameServerEntry(std::string_view a, std::string_view b) {
  auto split = [](std::string_view entry, std::string_view* host) {
    size_t colon = entry.rfind(':');
    *host = entry.substr(0, colon);
    if (colon == std::string_view::npos) return std::string("80");
    std::string port(entry.substr(colon + 1));
    while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
    return port;
  };
  std::string_view hostA, hostB;
  std::string portA = split(a, &hostA), portB = split(b, &hostB);
  return portA == portB && hostA.size() == hostB.size() &&
         EqualsIgnoringCase(hostA, std::string(hostB).c_str());
}

HResult LoadSettings(const char* settingsPath, Settings* settings, ErrorText* cause) {
  if (settingsPath == nullptr || settings == nullptr) {
    SetErrorText(cause, "no settings path");
    return kEPointer;
  }
  // A path in the long-path form \\?\ is loaded without its prefix.
  const char* effectivePath = settingsPath;
  if (std::strncmp(effectivePath, "\\\\?\\", 4) == 0) effectivePath += 4;
  try {
    ReadSettings(effectivePath, settings);
  } catch (const SettingsError& error) {
    if (cause != nullptr) *cause = error.cause;
    return error.code;
  } catch (const std::bad_alloc&) {
    SetErrorText(cause, "not enough memory to read the settings");
    return kEOutOfMemory;
  }
  return kSOk;
}

void ReleaseResponseBody(Settings* settings) {
  std::free(settings->responseBody);
  settings->responseBody = nullptr;
}

void ResetSettings(Settings* settings) {
  ReleaseResponseBody(settings);
  *settings = InitialSettings();
}

}  // namespace bramblewick

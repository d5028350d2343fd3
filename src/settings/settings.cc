// LoadSettings: reads Bramblewick.setting with pugixml in place of an XML DOM. Each failing
// step throws a SettingsError carrying its status code; LoadSettings catches it at its boundary
// and returns the code, leaving what earlier steps stored.
#include "settings/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string>

namespace bramblewick {

namespace {

constexpr Settings InitialSettings() {
  Settings initial{};
  constexpr char kDescription[] = "Bramblewick ISAPI Extension";
  constexpr char kFileName[] = "Bramblewick.setting";
  for (size_t i = 0; i < sizeof kDescription; ++i)
    initial.extensionDescription[i] = kDescription[i];
  for (size_t i = 0; i < sizeof kFileName; ++i) initial.settingsFileName[i] = kFileName[i];
  initial.queueCapacity = kDefaultQueueCapacity;
  return initial;
}

struct SettingsError {
  HResult code;
};

constexpr uint32_t kMaxProxies = kServerCount;

// Copies a whole text into a field of the given capacity; a text that does not fit fails the
// load instead of being cut.
template <size_t N>
void StoreText(const std::string& text, char (&field)[N]) {
  if (text.size() >= N) throw SettingsError{kErrorInsufficientBuffer};
  std::memcpy(field, text.c_str(), text.size() + 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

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

// Converts Capacity as a variant conversion to an unsigned 32-bit integer does: blanks around a
// decimal number; empty or not a number is a type mismatch, negative or too large an overflow.
uint32_t ConvertCapacity(const std::string& value) {
  std::string text = Trim(value);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) throw SettingsError{kDispETypeMismatch};
  uint64_t number = 0;
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    if (!std::isdigit(static_cast<unsigned char>(text[pos])))
      throw SettingsError{kDispETypeMismatch};
    number = number * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (number > UINT32_MAX) {
      overflow = true;
      number = UINT32_MAX + uint64_t{1};  // keep scanning for letters without wrapping
    }
  }
  if (overflow || (negative && number != 0)) throw SettingsError{kDispEOverflow};
  return static_cast<uint32_t>(number);
}

void ResolveInto(const std::string& value, const char* effectivePath,
                 char (&destination)[kPathCapacity]) {
  if (!ResolveSettingPath(value.c_str(), effectivePath, destination))
    throw SettingsError{kErrorInsufficientBuffer};
}

void ReadResponseFile(const std::string& name, const char* effectivePath) {
  char path[kPathCapacity];
  ResolveInto(name, effectivePath, path);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) throw SettingsError{kEFail};
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  if (length < 0 || static_cast<unsigned long>(length) > UINT32_MAX ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);  // a directory or a file beyond 4 GiB cannot be held
    throw SettingsError{kEFail};
  }
  auto* body = static_cast<uint8_t*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (body == nullptr) {
    std::fclose(file);
    throw SettingsError{kEOutOfMemory};
  }
  settings.responseLength = static_cast<uint32_t>(length);
  settings.responseBody = body;
  (void)std::fread(body, 1, settings.responseLength, file);
  std::fclose(file);
}

void ReadSettings(const char* effectivePath) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_file(effectivePath);
  if (!parsed) {
    throw SettingsError{parsed.status == pugi::status_out_of_memory ? kEOutOfMemory : kEFail};
  }
  pugi::xml_node root = document.document_element();
  if (!root) throw SettingsError{kEFail};

  if (pugi::xml_node queue = root.child("Queue")) {
    if (pugi::xml_attribute capacity = queue.attribute("Capacity"))
      settings.queueCapacity = ConvertCapacity(capacity.value());
  }

  uint32_t index = 0;
  for (pugi::xml_node proxy = root.child("Proxy"); proxy && index < kMaxProxies;
       proxy = proxy.next_sibling("Proxy"), ++index) {
    if (pugi::xml_attribute server = proxy.attribute("Server"))
      StoreText(server.value(), settings.servers[index]);
  }

  if (pugi::xml_node response = root.child("Response")) {
    pugi::xml_attribute file = response.attribute("File");
    if (file && *file.value() != '\0') ReadResponseFile(file.value(), effectivePath);
    if (pugi::xml_attribute type = response.attribute("ContentType"))
      StoreText(type.value(), settings.responseContentType);
  }

  if (pugi::xml_node stat = root.child("Stat"))
    StoreText(Trim(ElementText(stat)), settings.statText);

  if (pugi::xml_node spool = root.child("QueueBuf")) {
    std::string text = Trim(ElementText(spool));
    if (!text.empty()) ResolveInto(text, effectivePath, settings.spoolDirectory);
  }
  if (pugi::xml_node log = root.child("LogDir")) {
    std::string text = Trim(ElementText(log));
    if (!text.empty()) ResolveInto(text, effectivePath, settings.logDirectory);
    if (pugi::xml_attribute keep = log.attribute("LogKeepDays"))
      settings.logKeepDays = ConvertCapacity(keep.value());
  }
}

}  // namespace

Settings settings = InitialSettings();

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

HResult LoadSettings(const char* settingsPath) {
  if (settingsPath == nullptr) return kEPointer;
  // A path in the long-path form \\?\ is loaded without its prefix.
  const char* effectivePath = settingsPath;
  if (std::strncmp(effectivePath, "\\\\?\\", 4) == 0) effectivePath += 4;
  try {
    ReadSettings(effectivePath);
  } catch (const SettingsError& error) {
    return error.code;
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  return kSOk;
}

void ReleaseResponseBody() {
  std::free(settings.responseBody);
  settings.responseBody = nullptr;
}

void ResetSettings() {
  ReleaseResponseBody();
  settings = InitialSettings();
}

}  // namespace bramblewick

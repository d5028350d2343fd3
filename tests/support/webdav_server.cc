// Starts lighttpd with mod_webdav for whole-system tests and reads directory trees for
// comparison. lighttpd cannot report a port it picked itself, so a free port is chosen first and
// the start is retried with another when lighttpd loses the race for it.
#include "support/webdav_server.h"

#include <filesystem>

#include "support/http_client.h"

namespace bramblewick::test {

namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kMarkerLimit = std::chrono::seconds(10);

// mod_auth's lines for a login on every path, its user file written beside the configuration.
std::string LoginText(const std::string& dir, const WebDavLogin& login) {
  if (login.method == WebDavLogin::Method::kNone) return "";
  const std::string users = dir + "/users";
  WriteFile(users, login.user + ":" + login.password + "\n");
  const char* method = login.method == WebDavLogin::Method::kBasic ? "basic" : "digest";
  return "auth.backend = \"plain\"\n"
         "auth.backend.plain.userfile = \"" +
         users +
         "\"\n"
         "auth.require = (\"/\" => (\"method\" => \"" +
         method + "\", \"realm\" => \"dav\", \"require\" => \"valid-user\"))\n";
}

std::string ConfigText(const std::string& dir, const std::string& root, int port,
                       const std::string& tlsPem, const WebDavLogin& login,
                       const std::string& alsoListenOn) {
  std::string modules;
  if (!alsoListenOn.empty()) {
    modules = "$SERVER[\"socket\"] == \"" + alsoListenOn + ":" + std::to_string(port) + "\" { }\n";
  }
  if (!tlsPem.empty()) {
    modules += "server.modules += (\"mod_openssl\")\nssl.engine = \"enable\"\nssl.pemfile = \"" +
               tlsPem + "\"\n";
  }
  // mod_auth decides before mod_webdav serves, so it comes first.
  if (login.method != WebDavLogin::Method::kNone) {
    modules += "server.modules += (\"mod_auth\", \"mod_authn_file\")\n";
  }
  return modules +
         "server.modules += (\"mod_webdav\", \"mod_accesslog\")\n"
         "server.document-root = \"" +
         root +
         "\"\n"
         "server.bind = \"127.0.0.1\"\n"
         // Heads up to the relay's 16 KiB limit and beyond (lighttpd's default is 8 KiB).
         "server.max-request-field-size = 65536\n"
         "server.port = " +
         std::to_string(port) +
         "\n"
         "server.errorlog = \"" +
         dir +
         "/error.log\"\n"
         "server.upload-dirs = (\"" +
         dir +
         "\")\n"
         "accesslog.filename = \"" +
         dir +
         "/access.log\"\n"
         "webdav.activate = \"enable\"\n"
         "webdav.is-readonly = \"disable\"\n"
         "webdav.sqlite-db-name = \"" +
         dir + "/properties.db\"\n" + LoginText(dir, login);
}

void ReadTreeInto(const std::filesystem::path& root, std::map<std::string, std::string>& tree) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = std::filesystem::relative(it->path(), root, error).string();
    if (it->is_directory(error)) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = ReadFile(it->path().string());
    }
  }
}

}  // namespace

WebDavServer::WebDavServer(std::string root, int fixedPort, std::string tlsPem, WebDavLogin login,
                           std::string alsoListenOn)
    : root_(std::move(root)) {
  if (root_.empty()) root_ = dir_.File("root");
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  root_ = std::filesystem::absolute(root_, error).string();
  const std::string lighttpd = FindProgram("lighttpd");
  if (lighttpd.empty()) {
    failure_ = "lighttpd not found (install lighttpd and lighttpd-mod-webdav)";
    return;
  }
  const std::string config = dir_.File("lighttpd.conf");
  port_ = StartOnLoopbackPort(
      process_, fixedPort, kStartAttempts, kStartLimit,
      [&](int port) {
        return WriteFile(config,
                         ConfigText(dir_.path(), root_, port, tlsPem, login, alsoListenOn)) &&
               process_.Start({lighttpd, "-D", "-f", config}, dir_.File("stdout.log"));
      },
      // lighttpd logs "server started" once it listens; a connect alone could reach another
      // process that won the race for the port.
      [&](int port) {
        return ReadFile(dir_.File("error.log")).find("server started") != std::string::npos &&
               CanConnect(port);
      });
  if (port_ == 0) failure_ = "lighttpd did not start: " + ReadFile(dir_.File("stdout.log"));
}

std::string WebDavServer::Diagnostics() const {
  return failure_ + ReadFile(dir_.File("error.log"));
}

std::string WebDavServer::AccessLog() const { return ReadFile(dir_.File("access.log")); }

std::string WebDavServer::SyncedAccessLog() {
  const std::string marker = "/.access-log-marker-" + std::to_string(++markers_);
  HttpConnection connection;
  if (connection.Connect(port_)) {
    connection.Send("GET " + marker + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n\r\n");
    connection.WaitForClose(std::chrono::seconds(5));
  }
  std::string text;
  if (!WaitUntil(
          [&] {
            text = AccessLog();
            return text.find(marker + " ") != std::string::npos;
          },
          kMarkerLimit)) {
    return "";
  }
  return text;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  ReadTreeInto(root, tree);
  return tree;
}

std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
  std::string difference;
  for (const auto& [path, bytes] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      difference += "missing: " + path + "\n";
    } else if (found->second != bytes) {
      difference += "differs: " + path + " (" + std::to_string(bytes.size()) + " vs " +
                    std::to_string(found->second.size()) + " bytes)\n";
    }
  }
  for (const auto& [path, bytes] : actual) {
    if (expected.count(path) == 0) difference += "extra: " + path + "\n";
  }
  return difference;
}

}  // namespace bramblewick::test

// Starts apache2 with mod_dav and mod_dav_fs from Debian's module directory. A free port is
// chosen first and the start is retried with another when apache2 loses the race for it.
#include "support/apache_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace bramblewick::test {

namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr const char* kModules = "/usr/lib/apache2/modules/";
// Who the workers run as when the test runs as root (apache2 refuses to serve as root).
constexpr const char* kWorkerUser = "nobody";
constexpr const char* kWorkerGroup = "nogroup";

std::string ConfigText(const std::string& dir, const std::string& root, int port) {
  std::string config = "ServerRoot \"" + dir + "\"\nServerName 127.0.0.1\n";
  config += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
  config += "PidFile " + dir + "/run/httpd.pid\nDefaultRuntimeDir " + dir + "/run\n";
  config += "Mutex file:" + dir + "/run default\n";
  for (const char* module : {"mpm_event", "authz_core", "dav", "dav_fs"}) {
    config +=
        std::string("LoadModule ") + module + "_module " + kModules + "mod_" + module + ".so\n";
  }
  if (geteuid() == 0) {
    config += std::string("User ") + kWorkerUser + "\nGroup " + kWorkerGroup + "\n";
  }
  config += "StartServers 1\nServerLimit 1\nThreadsPerChild 32\nMaxRequestWorkers 32\n";
  config += "ErrorLog " + dir + "/error.log\n";
  config += "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b\" common\n";
  config += "CustomLog " + dir + "/access.log common\n";
  config += "DocumentRoot \"" + root + "\"\nDavLockDB " + dir + "/run/DavLock\n";
  config += "<Directory \"" + root + "\">\n  Dav On\n  Require all granted\n</Directory>\n";
  return config;
}

// As root, hands a path to the worker user so that the workers can write there.
bool GiveToWorkers(const std::string& path) {
  if (geteuid() != 0) return true;
  const passwd* user = getpwnam(kWorkerUser);
  const group* workers = getgrnam(kWorkerGroup);
  return user != nullptr && workers != nullptr &&
         chown(path.c_str(), user->pw_uid, workers->gr_gid) == 0;
}

}  // namespace

ApacheDavServer::ApacheDavServer() : root_(dir_.File("root")) {
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  std::filesystem::create_directories(dir_.File("run"), error);
  // The workers pass through the temp dir to the tree and the lock database.
  chmod(dir_.path().c_str(), 0755);
  if (!GiveToWorkers(root_) || !GiveToWorkers(dir_.File("run"))) {
    failure_ = "cannot hand the served tree to " + std::string(kWorkerUser);
    return;
  }
  const std::string apache = FindProgram("apache2");
  if (apache.empty() || !std::filesystem::exists(std::string(kModules) + "mod_dav_fs.so")) {
    failure_ = "apache2 with mod_dav_fs not found (install apache2-bin)";
    return;
  }
  const std::string config = dir_.File("httpd.conf");
  port_ = StartOnLoopbackPort(
      process_, 0, kStartAttempts, kStartLimit,
      [&](int port) {
        return WriteFile(config, ConfigText(dir_.path(), root_, port)) &&
               process_.Start({apache, "-f", config, "-D", "FOREGROUND"}, dir_.File("stdout.log"));
      },
      // apache2 logs "resuming normal operations" once it listens.
      [&](int port) {
        return ReadFile(dir_.File("error.log")).find("resuming normal operations") !=
                   std::string::npos &&
               CanConnect(port);
      });
  if (port_ == 0) failure_ = "apache2 did not start: " + ReadFile(dir_.File("stdout.log"));
}

std::string ApacheDavServer::Diagnostics() const {
  return failure_ + ReadFile(dir_.File("error.log"));
}

bool ApacheDavServer::MakeCollection(const std::string& relative) {
  std::error_code error;
  std::filesystem::create_directories(root_ + "/" + relative, error);
  return !error && GiveToWorkers(root_ + "/" + relative);
}

}  // namespace bramblewick::test

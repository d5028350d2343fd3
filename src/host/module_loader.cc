// dlopen and dlsym of the extension module. The module is loaded with its symbols kept local,
// so only the three exports are reached, and resolved at once so that a missing dependency
// stops the start instead of a request.
#include "host/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace bramblewick {

namespace {

std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

bool LoadModule(const std::string& path, LoadedModule& module, ErrorText* error) {
  std::string full = AbsolutePath(path);
  // dlopen searches the library path for a name without a slash; a module is always a file.
  std::string openPath = full.find('/') == std::string::npos ? "./" + full : full;
  void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    SetErrorText(error, "cannot load module %s: %s", full.c_str(),
                 reason != nullptr ? reason : "unknown error");
    return false;
  }
  const char* names[] = {"GetExtensionVersion", "HttpExtensionProc", "TerminateExtension"};
  void* symbols[3] = {};
  for (int i = 0; i < 3; ++i) {
    symbols[i] = dlsym(handle, names[i]);
    if (symbols[i] == nullptr) {
      SetErrorText(error, "module %s does not export %s", full.c_str(), names[i]);
      dlclose(handle);
      return false;
    }
  }
  module.handle = handle;
  module.getExtensionVersion = reinterpret_cast<GetExtensionVersionFn>(symbols[0]);
  module.httpExtensionProc = reinterpret_cast<HttpExtensionProcFn>(symbols[1]);
  module.terminateExtension = reinterpret_cast<TerminateExtensionFn>(symbols[2]);
  module.path = full;
  return true;
}

std::string SettingsFileFor(const std::string& modulePath) {
  size_t slash = modulePath.rfind('/');
  std::string directory = slash == std::string::npos ? "" : modulePath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return directory + name + ".setting";
}

std::string DefaultModulePath() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "Bramblewick.so";
  self[length] = '\0';
  std::string path(self);
  std::string directory = path.substr(0, path.rfind('/') + 1);
  std::string beside = directory + "Bramblewick.so";
  // Installed, the program lies in <prefix>/sbin and the module in <prefix>/lib/bramblewick.
  std::string installed = directory + "../lib/bramblewick/Bramblewick.so";
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

}  // namespace bramblewick

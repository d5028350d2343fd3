// Loading the one extension module the host runs: the shared object and its three exports.
// The host knows the module only through these entry points and the records in
// extension/host_interface.h.
#pragma once

#include <string>

#include "extension/host_interface.h"
#include "platform/error.h"

namespace bramblewick {

struct LoadedModule {
  void* handle = nullptr;
  GetExtensionVersionFn getExtensionVersion = nullptr;
  HttpExtensionProcFn httpExtensionProc = nullptr;
  TerminateExtensionFn terminateExtension = nullptr;
  std::string path;  // absolute when it could be made so
};

// Loads the module at path and finds its three exports. On failure returns false with *error
// set (the loader's own message, or the missing export's name) and loads nothing.
bool LoadModule(const std::string& path, LoadedModule& module, ErrorText* error);

// The settings file a module expects beside itself: its directory, its file name without the
// extension, then ".setting" (Bramblewick.so reads Bramblewick.setting).
std::string SettingsFileFor(const std::string& modulePath);

// The default module: Bramblewick.so in the directory of the running executable; when there is
// none there but ../lib/bramblewick/Bramblewick.so exists (the installed layout), that one; in
// the current directory when the executable's path cannot be found.
std::string DefaultModulePath();

}  // namespace bramblewick

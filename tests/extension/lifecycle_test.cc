// The built Bramblewick.so as a host sees it: loaded with dlopen from a directory of its own,
// with the settings file beside it. Each case loads a fresh copy, so process-wide state starts
// from its module-load values. A refused start's one line on standard error is read back by
// pointing descriptor 2 at a file while the module starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "extension/host_interface.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::TempDir;
using test::WriteFile;

// A private copy of the module in its own directory, loaded and unloaded with the object.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& directory) {
    path_ = directory + "/Bramblewick.so";
    std::filesystem::copy_file(test::ModuleFile(), path_);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) ADD_FAILURE() << dlerror();
  }
  ~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename Fn>
  Fn Export(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  BOOL Start(HSE_VERSION_INFO* info) {
    return Export<GetExtensionVersionFn>("GetExtensionVersion")(info);
  }
  BOOL Stop(DWORD flags = 0) { return Export<TerminateExtensionFn>("TerminateExtension")(flags); }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// Sends what is written to standard error into a file until Take() or destruction.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || file < 0 || dup2(file, 2) < 0) ADD_FAILURE() << "cannot capture stderr";
    if (file >= 0) close(file);
  }
  ~StandardErrorCapture() { Restore(); }
  // Restores standard error and returns what was written meanwhile.
  std::string Take() {
    Restore();
    return test::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

constexpr char kValidSettings[] =
    "<Bramblewick><Queue Capacity=\"4\"/><Proxy Server=\"127.0.0.1:9\"/></Bramblewick>";

void ExpectVersion(const HSE_VERSION_INFO& info) {
  EXPECT_EQ(info.dwExtensionVersion, 0x70005u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Bramblewick ISAPI Extension");
}

TEST(LifecycleTest, ExportsResolve) {
  TempDir dir;
  LoadedModule module(dir.path());
  EXPECT_NE(module.Export<GetExtensionVersionFn>("GetExtensionVersion"), nullptr);
  EXPECT_NE(module.Export<HttpExtensionProcFn>("HttpExtensionProc"), nullptr);
  EXPECT_NE(module.Export<TerminateExtensionFn>("TerminateExtension"), nullptr);
  EXPECT_EQ(module.Export<void*>("LoadSettings"), nullptr);
}

TEST(LifecycleTest, StartsWithValidSettingsAndStops) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("Bramblewick.setting"), kValidSettings));
  LoadedModule module(dir.path());
  HSE_VERSION_INFO info{};
  EXPECT_EQ(module.Start(&info), TRUE);
  ExpectVersion(info);
  EXPECT_EQ(module.Stop(), TRUE);
}

// Each refused start writes exactly one line naming the settings file, the cause and the code.
TEST(LifecycleTest, RefusesToStartWithoutGoodSettingsAndSaysWhy) {
  const struct {
    const char* name;
    const char* settings;  // null: no file
    const char* cause;
  } cases[] = {
      {"missing", nullptr, "cannot be read: No such file or directory (0x80004005)"},
      {"broken xml", "<Bramblewick><Queue></Bramblewick>",
       "not well-formed XML: Start-end tags mismatch at offset 22 (0x80004005)"},
      {"two roots", "<Bramblewick/><Bramblewick/>",
       "not well-formed XML: a second top-level element <Bramblewick> after <Bramblewick> "
       "(0x80004005)"},
      {"bad capacity", "<Bramblewick><Queue Capacity=\"lots\"/></Bramblewick>",
       "Queue Capacity \"lots\" is not a decimal number (0x80020005)"},
      {"missing response file", "<Bramblewick><Response File=\"gone.html\"/></Bramblewick>",
       "Response File \"@gone.html\" cannot be opened: No such file or directory (0x80004005)"},
      {"missing CA file", "<Bramblewick><TLS CAFile=\"ca.pem\"/></Bramblewick>",
       "TLS CA file @ca.pem: No such file or directory (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.settings != nullptr) {
      ASSERT_TRUE(WriteFile(dir.File("Bramblewick.setting"), c.settings));
    }
    LoadedModule module(dir.path());
    HSE_VERSION_INFO info{};
    StandardErrorCapture capture(dir.File("stderr"));
    EXPECT_EQ(module.Start(&info), FALSE);
    std::string written = capture.Take();
    ExpectVersion(info);  // reported also when the start fails
    std::string cause = c.cause;
    if (size_t at = cause.find('@'); at != std::string::npos)
      cause.replace(at, 1, dir.path() + "/");
    EXPECT_EQ(written, "Bramblewick: " + dir.File("Bramblewick.setting") + ": " + cause + "\n");
    EXPECT_EQ(module.Stop(0xFFFFFFFFu), TRUE);
  }
}

TEST(LifecycleTest, SettingsAreFoundBesideTheModuleNotInTheCurrentDirectory) {
  TempDir moduleDir;
  TempDir currentDir;
  std::filesystem::path previous = std::filesystem::current_path();
  ASSERT_EQ(chdir(currentDir.path().c_str()), 0);

  // Valid settings only in the current directory: not found.
  ASSERT_TRUE(WriteFile(currentDir.File("Bramblewick.setting"), kValidSettings));
  {
    LoadedModule module(moduleDir.path());
    HSE_VERSION_INFO info{};
    EXPECT_EQ(module.Start(&info), FALSE);
    module.Stop();
  }
  // Broken settings in the current directory, valid ones beside the module: starts.
  ASSERT_TRUE(WriteFile(currentDir.File("Bramblewick.setting"), "<broken"));
  TempDir otherModuleDir;
  ASSERT_TRUE(WriteFile(otherModuleDir.File("Bramblewick.setting"), kValidSettings));
  {
    LoadedModule module(otherModuleDir.path());
    HSE_VERSION_INFO info{};
    EXPECT_EQ(module.Start(&info), TRUE);
    module.Stop();
  }
  std::filesystem::current_path(previous);
}

TEST(LifecycleTest, SettingsPathTooLongRefusesToStart) {
  TempDir base;
  std::string deep = base.File(std::string(250, 'd'));
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  ASSERT_TRUE(WriteFile(deep + "/Bramblewick.setting", kValidSettings));
  LoadedModule module(deep);
  HSE_VERSION_INFO info{};
  EXPECT_EQ(module.Start(&info), FALSE);
  ExpectVersion(info);
  module.Stop();
}

TEST(LifecycleTest, TerminateReturnsTrueForAnyFlags) {
  TempDir dir;
  LoadedModule module(dir.path());
  for (DWORD flags : {0u, 1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(module.Stop(flags), TRUE);
}

}  // namespace
}  // namespace bramblewick

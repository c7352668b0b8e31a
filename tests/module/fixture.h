// fixture.h - a fresh host for every test, the modules it loaded freed
// afterwards, and ways to look at a module from outside the loader.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/emu/host.h"

namespace korvan::test {

// The directory the test program and the modules are built into.
inline std::string BinDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

// Is the file mapped in this process at all, by the loader or anyone?
inline bool Mapped(const std::string& file) {
  void* dl = dlopen((BinDir() + "/" + file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!dl) return false;
  dlclose(dl);
  return true;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Reset();
    host::SetModulePath("");
    host::SetHeapSizeOverride(-1);
  }

  void TearDown() override {
    // Whatever the test left loaded, so the next one starts unloaded.
    for (host::HMODULE h : loaded) {
      while (host::GetModuleUsage(h) > 0) {
        if (!host::FreeModule(h)) break;
      }
    }
    host::SetHeapSizeOverride(-1);
    host::SetModulePath("");
    host::Reset();
  }

  // Loads a module that must load; remembered for TearDown.
  host::HMODULE Load(const char* name) {
    host::HMODULE h = host::LoadModule(name);
    EXPECT_NE(h, 0) << name << ": " << host::LastError();
    if (h != 0) loaded.push_back(h);
    return h;
  }

  template <typename F>
  F Proc(host::HMODULE h, WORD ordinal) {
    return reinterpret_cast<F>(host::GetProcAddress(h, ordinal));
  }

  std::vector<host::HMODULE> loaded;
};

}  // namespace korvan::test

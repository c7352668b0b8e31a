// loader.cpp - the module loader: maps a module by name, counts its users,
// binds its exports by name or ordinal and unmaps it at the last reference.
//
// A module is a shared object, <name in lower case>.so, that exports one
// symbol: its entry table (platform/emu/module_table.h), generated from its .def
// file. The loader trusts nothing in it until it has checked it.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/host_state.h"
#include "platform/emu/module_table.h"
#include "platform/emu/segments.h"
#include "platform/emu/thread_guard.h"
#include "platform/emu/timers.h"
#include "platform/hex.h"

namespace korvan::host {

namespace {

// Loading goes from a name to a file, a mapping and an entry table: LoadModule adds a reference
// when a record for the name exists, and otherwise finds the file, maps it, checks its table and
// calls LibEntry before the record joins gModules. Binding then goes from handle to record to the
// table inside the mapping. The last FreeModule undoes this in a fixed order: exit procedure,
// timers, mapping, heap, record, epoch. The records, handle counter and settings are shared
// without a lock, so the public functions start by checking the host's thread.
struct Module {
  HMODULE hModule = 0;
  std::string name;  // upper case
  std::string path;
  void* dl = nullptr;
  const tagMODULETABLE* table = nullptr;
  const char* lo = nullptr;  // the mapped range [lo, hi)
  const char* hi = nullptr;
  WORD wDataSeg = 0;
  int usage = 0;
  bool unloading = false;      // the exit procedure is running
  char szCmdLine[1] = {'\0'};  // a library gets an empty command line
};

// Records are held by pointer so that a Module stays at its address when the list grows.
// FreeModule keeps a Module* across the exit procedure, which may itself load another module.
std::vector<std::unique_ptr<Module>> gModules;
HMODULE gLastHandle = 0;
std::optional<std::string> gModulePath;
// -1 means the table's own wHeapSize. The range is checked in LoadModule, not when the value is
// set.
long gHeapOverride = -1;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

BOOL Fail(std::string text) {
  detail::SetLastError(std::move(text));
  return FALSE;
}

HMODULE FailLoad(std::string text) {
  detail::SetLastError("LoadModule: " + std::move(text));
  return 0;
}

FARPROC FailBind(std::string text) {
  detail::SetLastError("GetProcAddress: " + std::move(text));
  return nullptr;
}

// A module whose exit procedure is running still has a usage of 1 and is found here, so its
// exports can still be bound meanwhile. FreeModule tests the unloading flag for itself.
Module* FindByHandle(HMODULE hModule) {
  if (hModule == 0) return nullptr;
  for (auto& m : gModules) {
    if (m->hModule == hModule && m->usage > 0) return m.get();
  }
  return nullptr;
}

// Also finds a module that is being unloaded, which lets LoadModule refuse it by name instead of
// trying to map it a second time. The caller passes the name already in upper case.
Module* FindByName(const std::string& upper) {
  for (auto& m : gModules) {
    if (m->name == upper) return m.get();
  }
  return nullptr;
}

// Handles are never reused while a module holds them, and not soon after:
// a handle kept from before an unload does not reach the module's reload.
HMODULE NewHandle() {
  for (;;) {
    // The counter wraps from 0xFFFF to 0, and 0 is skipped because it stands for failure. After a
    // wrap, handles still held by loaded modules are passed over too.
    gLastHandle = static_cast<HMODULE>(gLastHandle + 1);
    if (gLastHandle == 0) continue;
    bool taken = false;
    for (auto& m : gModules) taken = taken || m->hModule == gLastHandle;
    if (!taken) return gLastHandle;
  }
}

std::string ProgramDirectory() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  // "/opt/bin/sim" gives "/opt/bin". For "/sim" the slash is at 0, and one character is kept so
  // that the result is "/" and not an empty string, which SearchDirectories would drop.
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash == 0 ? 1 : slash);
}

// The installed module directory: KORVAN_HOST_MODULE_DIR is its place
// relative to the folder this host library was loaded from, so that an
// installed tree can be moved as a whole. "" when the build gave none.
std::string InstalledModuleDirectory() {
#ifdef KORVAN_HOST_MODULE_DIR
  Dl_info info{};
  // The address of a function in this library makes dladdr report the library's own file, not the
  // running program's.
  if (dladdr(reinterpret_cast<const void*>(&ProgramDirectory), &info) == 0 || !info.dli_fname)
    return "";
  std::string library = info.dli_fname;
  std::size_t slash = library.rfind('/');
  if (slash == std::string::npos) return "";
  return library.substr(0, slash) + "/" KORVAN_HOST_MODULE_DIR;
#else
  return "";
#endif
}

std::string SearchPath() {
  // A path set by SetModulePath replaces the whole default, environment variable included. It is
  // not put in front of it.
  if (gModulePath) return *gModulePath;
  std::string path;
  if (const char* env = std::getenv("KORVAN_MODULE_PATH"); env && *env)
    path = std::string(env) + ":";
  path += ProgramDirectory();
  if (std::string installed = InstalledModuleDirectory(); !installed.empty())
    path += ":" + installed;
  return path;
}

std::vector<std::string> SearchDirectories() {
  std::vector<std::string> dirs;
  std::string path = SearchPath();
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty pieces are dropped, so "a::b:" gives "a" and "b"; an empty piece does not mean the
    // current directory.
    if (!dir.empty()) dirs.push_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Still mapped in this process (by the loader or by anyone else)?
bool IsMapped(const std::string& path) {
  // RTLD_NOLOAD maps nothing and gives a handle only when the object is already present. That
  // handle counts as a reference, so it is closed again; otherwise this test would itself keep the
  // module mapped.
  void* dl = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!dl) return false;
  dlclose(dl);
  return true;
}

struct RangeQuery {
  ElfW(Addr) base;
  const char* name;
  const char* lo;
  const char* hi;
};

// Called by dl_iterate_phdr for the loaded objects in turn: 0 goes on to the next, 1 ends the
// walk. The range runs from the lowest segment start to the highest segment end, gaps included:
// segments at offsets 0 to 0x1000 and 0x3000 to 0x3800 give base to base + 0x3800.
int FindRange(dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<RangeQuery*>(data);
  if (info->dlpi_addr != q->base || !info->dlpi_name || std::strcmp(info->dlpi_name, q->name) != 0)
    return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const char* lo = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* hi = lo + ph.p_memsz;
    if (!q->lo || lo < q->lo) q->lo = lo;
    if (!q->hi || hi > q->hi) q->hi = hi;
  }
  return 1;
}

bool MappedRange(void* dl, const char** lo, const char** hi) {
  link_map* lm = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return false;
  RangeQuery q{lm->l_addr, lm->l_name, nullptr, nullptr};
  dl_iterate_phdr(FindRange, &q);
  if (!q.lo || q.hi <= q.lo) return false;
  *lo = q.lo;
  *hi = q.hi;
  return true;
}

bool InRange(const Module& m, const void* p) {
  auto* c = static_cast<const char*>(p);
  return c >= m.lo && c < m.hi;
}

bool InRange(const Module& m, MODULEPROC p) { return InRange(m, reinterpret_cast<const void*>(p)); }

// A NUL-terminated string that lies wholly in the module.
bool ValidString(const Module& m, const char* s) {
  if (!InRange(m, s)) return false;
  // The search for the NUL is bounded by the end of the range, so an unterminated string is
  // refused without reading past hi.
  return std::memchr(s, '\0', static_cast<std::size_t>(m.hi - s)) != nullptr;
}

bool ValidExportName(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (!(std::isupper(c) || std::isdigit(c) || c == '_')) return false;
  }
  return true;
}

// Checks everything the loader will read or call. Empty when sound.
std::string CheckTable(const Module& m) {
  const tagMODULETABLE* t = m.table;
  // Magic and version come first because the meaning of the other fields depends on them. The
  // strings are checked before they are compared or put into a message.
  if (t->dwMagic != MODULE_TABLE_MAGIC) return "its entry table has the wrong magic number";
  if (t->wVersion != MODULE_TABLE_VERSION) {
    return "its entry table is version " + std::to_string(t->wVersion) +
           ", this loader reads version " + std::to_string(MODULE_TABLE_VERSION);
  }
  if (!ValidString(m, t->lpszModule)) return "its entry table has no module name";
  // The name was made upper case by LoadModule, so the table must spell it in upper case as well.
  // A file that was merely renamed is refused here.
  if (t->lpszModule != m.name) {
    return "it names itself \"" + std::string(t->lpszModule) + "\", not " + m.name;
  }
  if (!ValidString(m, t->lpszDescription)) return "its entry table has no description";
  if (!InRange(m, reinterpret_cast<MODULEPROC>(t->lpfnLibEntry)))
    return "its entry table has no LibEntry";
  if (t->wExports == 0) return "";
  // The end of the list may equal hi, since hi is one past the last byte. With no exports the
  // check above has already returned, and pExports is not looked at.
  if (!InRange(m, t->pExports) || reinterpret_cast<const char*>(t->pExports + t->wExports) > m.hi) {
    return "its export list lies outside the module";
  }
  for (WORD i = 0; i < t->wExports; ++i) {
    const tagMODULEEXPORT& e = t->pExports[i];
    std::string where = "export " + std::to_string(i + 1) + " of its entry table";
    if (e.wOrdinal == 0) return where + " has ordinal 0";
    if (!ValidString(m, e.lpszName) || !ValidExportName(e.lpszName)) {
      return where + " (@" + std::to_string(e.wOrdinal) + ") has no upper-case name";
    }
    if (!InRange(m, e.lpfnProc))
      return std::string("export ") + e.lpszName + " does not point into the module";
    // Comparing with the earlier entries is enough to find every duplicate pair, and their names
    // have already passed ValidString, so strcmp can read them.
    for (WORD j = 0; j < i; ++j) {
      if (t->pExports[j].wOrdinal == e.wOrdinal)
        return "ordinal " + std::to_string(e.wOrdinal) + " is given twice";
      if (std::strcmp(t->pExports[j].lpszName, e.lpszName) == 0) {
        return std::string("export ") + e.lpszName + " is given twice";
      }
    }
  }
  return "";
}

const tagMODULEEXPORT* FindExport(const Module& m, const char* name) {
  for (WORD i = 0; i < m.table->wExports; ++i) {
    // The match is exact and case-sensitive. CheckTable admits only upper-case names, so a request
    // in lower case finds nothing.
    if (std::strcmp(m.table->pExports[i].lpszName, name) == 0) return &m.table->pExports[i];
  }
  return nullptr;
}

const tagMODULEEXPORT* FindExport(const Module& m, WORD ordinal) {
  for (WORD i = 0; i < m.table->wExports; ++i) {
    if (m.table->pExports[i].wOrdinal == ordinal) return &m.table->pExports[i];
  }
  return nullptr;
}

// Is any of the module's code among the callers of this function? Unmapping
// it then would return into nothing.
bool CodeOnStack(const Module& m) {
  std::vector<void*> frames(1024);
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  for (int i = 0; i < n; ++i) {
    if (InRange(m, frames[static_cast<std::size_t>(i)])) return true;
  }
  return false;
}

// Unmaps a module that is no longer in use. FALSE when it stays mapped.
bool Unmap(Module& m) {
  // Timers go first, while the range still describes mapped code; a callback left in the table
  // would later be called at an unmapped address. The data segment is released after dlclose, so
  // finalizers run by dlclose still find the module's heap.
  detail::KillTimersIn(m.lo, m.hi);
  dlclose(m.dl);
  m.dl = nullptr;
  if (m.wDataSeg != 0) detail::ReleaseDataSegment(m.wDataSeg);
  m.wDataSeg = 0;
  return !IsMapped(m.path);
}

void Forget(Module* gone) {
  for (auto it = gModules.begin(); it != gModules.end(); ++it) {
    if (it->get() == gone) {
      // Erasing the entry destroys the Module, so the caller's pointer is dead afterwards.
      gModules.erase(it);
      return;
    }
  }
}

}  // namespace

HMODULE LoadModule(const char* name) {
  CheckThread("LoadModule");
  if (!name || !*name) return FailLoad("no module name given");
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Slashes, dots and colons are refused, so a name cannot reach outside the searched
    // directories: "../korvan" fails at its first character.
    if (!(std::isalnum(c) || c == '_' || c == '-')) {
      return FailLoad(std::string("\"") + name + "\" is not a module name");
    }
  }
  std::string upper = Upper(name);
  if (Module* m = FindByName(upper)) {
    if (m->unloading) return FailLoad(upper + " is being unloaded");
    // A further load returns the same handle and neither runs LibEntry nor looks at the module
    // path or heap override.
    ++m->usage;
    return m->hModule;
  }

  long override = gHeapOverride;
  if (override < -1 || override > 0xFFFF) {
    return FailLoad(upper + ": a heap of " + std::to_string(override) +
                    " bytes does not fit a data segment (0 to 65535 bytes)");
  }

  std::string file = Lower(name) + ".so";
  std::vector<std::string> dirs = SearchDirectories();
  std::string path;
  for (const std::string& dir : dirs) {
    // The first directory that has the file decides. If that file then proves unusable the load
    // fails, and later directories are not tried.
    if (IsRegularFile(dir + "/" + file)) {
      path = dir + "/" + file;
      break;
    }
  }
  if (path.empty()) {
    return FailLoad("no module " + upper + ": " + file + " is not in the module path \"" +
                    SearchPath() + "\"");
  }
  // dlopen would hand back the existing mapping with its static data as already used, so the load
  // is refused instead.
  if (IsMapped(path)) {
    return FailLoad(path +
                    " is already mapped outside the loader; its static data would not start fresh");
  }

  auto m = std::make_unique<Module>();
  m->name = upper;
  m->path = path;
  // RTLD_NOW makes an unresolved symbol fail the load here and not at some later call. RTLD_LOCAL
  // keeps the module's symbols from serving objects loaded after it.
  m->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->dl) {
    const char* why = dlerror();
    return FailLoad(path + " cannot be mapped: " + (why ? why : "unknown reason"));
  }
  // For failures before LibEntry has run: there is no data segment or timer yet, so closing the
  // mapping is the whole cleanup.
  auto refuse = [&](const std::string& why) -> HMODULE {
    dlclose(m->dl);
    return FailLoad(path + " is not a module for this host: " + why);
  };
  if (!MappedRange(m->dl, &m->lo, &m->hi)) return refuse("its mapped range cannot be found");
  dlerror();
  void* table = dlsym(m->dl, MODULE_TABLE_SYMBOL);
  // The whole table must fit in the range before a single field of it is read.
  if (!table || !InRange(*m, table) ||
      static_cast<const char*>(table) + sizeof(tagMODULETABLE) > m->hi) {
    return refuse("it has no entry table (" MODULE_TABLE_SYMBOL ")");
  }
  m->table = static_cast<const tagMODULETABLE*>(table);
  if (std::string why = CheckTable(*m); !why.empty()) return refuse(why);

  // The cast loses nothing, because the override was limited to 0 to 65535 above. An override of 0
  // is passed on as 0 and does not select the table's size.
  WORD wHeapSize = override == -1 ? m->table->wHeapSize : static_cast<WORD>(override);
  m->wDataSeg = detail::NewDataSegment();
  HINSTANCE hInstance = m->wDataSeg;  // a library's instance is its data segment
  // The record is not in gModules yet. If LibEntry loads other modules, they get their handles
  // before this one; if it asks for its own name, the load is refused because the file is already
  // mapped.
  if (m->table->lpfnLibEntry(hInstance, m->wDataSeg, wHeapSize, m->szCmdLine) == 0) {
    // LibEntry may have started timers or set up its heap before failing, so the full Unmap is
    // needed here, not just dlclose.
    Unmap(*m);
    return FailLoad("LibEntry of " + upper + " returned 0 (heap size " + std::to_string(wHeapSize) +
                    " bytes): the load failed and the module was unloaded");
  }
  m->hModule = NewHandle();
  m->usage = 1;
  gModules.push_back(std::move(m));
  return gModules.back()->hModule;
}

BOOL FreeModule(HMODULE hModule) {
  CheckThread("FreeModule");
  Module* m = FindByHandle(hModule);
  if (!m) return Fail("FreeModule: " + Hex(hModule) + " is not a loaded module");
  if (m->unloading) return Fail("FreeModule: " + m->name + " is being unloaded");
  // After two loads the usage is 2: the first FreeModule only lowers it to 1, with no exit
  // procedure and no new epoch.
  if (m->usage > 1) {
    --m->usage;
    return TRUE;
  }
  if (CodeOnStack(*m)) {
    return Fail("FreeModule: " + m->name +
                " cannot be unloaded from inside its own code; its last reference is kept");
  }
  // Set before the exit procedure runs, so that a LoadModule or FreeModule of this module from
  // inside it is refused and cannot revive the record or unload it twice.
  m->unloading = true;
  // The exit procedure is optional, and its result is ignored: it cannot stop the unload.
  if (const tagMODULEEXPORT* wep = FindExport(*m, "WEP")) {
    reinterpret_cast<INT16 (*)(INT16)>(wep->lpfnProc)(0);
  }
  // Copied because Forget destroys the record that the message below would otherwise read.
  std::string name = m->name;
  std::string path = m->path;
  bool unmapped = Unmap(*m);
  Forget(m);
  // Moved on even when the file stayed mapped, since the handle is gone either way and pointers
  // bound from the module must be looked up again.
  detail::NewEpoch();
  if (!unmapped) {
    return Fail("FreeModule: " + path + " stayed mapped after the last unload of " + name +
                "; it cannot be loaded again with fresh static data");
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, const char* name) {
  CheckThread("GetProcAddress");
  Module* m = FindByHandle(hModule);
  if (!m) return FailBind(Hex(hModule) + " is not a loaded module");
  if (!name) return FailBind("no export name given");
  const tagMODULEEXPORT* e = FindExport(*m, name);
  if (!e) return FailBind(m->name + " exports no " + name);
  return e->lpfnProc;
}

FARPROC GetProcAddress(HMODULE hModule, WORD ordinal) {
  CheckThread("GetProcAddress");
  Module* m = FindByHandle(hModule);
  if (!m) return FailBind(Hex(hModule) + " is not a loaded module");
  const tagMODULEEXPORT* e = FindExport(*m, ordinal);
  if (!e) return FailBind(m->name + " has no export @" + std::to_string(ordinal));
  return e->lpfnProc;
}

WORD GetModuleDataSegment(HMODULE hModule) {
  CheckThread("GetModuleDataSegment");
  Module* m = FindByHandle(hModule);
  // An unknown handle gives 0 without setting LastError(), unlike the binding functions.
  return m ? m->wDataSeg : 0;
}

int GetModuleUsage(HMODULE hModule) {
  CheckThread("GetModuleUsage");
  Module* m = FindByHandle(hModule);
  return m ? m->usage : 0;
}

void SetModulePath(const std::string& path) {
  CheckThread("SetModulePath");
  // An empty path goes back to the default.
  if (path.empty()) {
    gModulePath.reset();
  } else {
    gModulePath = path;
  }
}

void SetHeapSizeOverride(long bytes) {
  CheckThread("SetHeapSizeOverride");
  // Takes effect at the next first load; modules already loaded keep the heap they have.
  gHeapOverride = bytes;
}

}  // namespace korvan::host

// module_table.h - the entry table of a module built for the emulated host.
//
// A module exports exactly one symbol, MODULE_TABLE_SYMBOL, holding the table
// that the host's loader reads after mapping the module: its name, its
// description, its heap size and its exports by ordinal and name. The table
// is generated from the module's .def file when the module is built; nobody
// writes it by hand.
#pragma once

#include "platform/platform.h"

namespace korvan {

inline constexpr DWORD MODULE_TABLE_MAGIC = 0x444F4D4B;  // "KMOD"
inline constexpr WORD MODULE_TABLE_VERSION = 1;
#define MODULE_TABLE_SYMBOL "ModuleEntryTable"

// Any exported function, cast back to its own type before it is called.
using MODULEPROC = void (*)();

// Called once, at the first load: nonzero when the load may go on.
using LIBENTRYPROC = INT16 (*)(HINSTANCE hInstance, WORD wDataSeg, WORD wHeapSize, LPSTR lpCmdLine);

struct tagMODULEEXPORT {
  WORD wOrdinal;         // 1 to 65535, unique in the table
  const char* lpszName;  // the exported name, upper case
  MODULEPROC lpfnProc;
  BOOL bResident;  // RESIDENTNAME in the definition
};

struct tagMODULETABLE {
  DWORD dwMagic;           // MODULE_TABLE_MAGIC
  WORD wVersion;           // MODULE_TABLE_VERSION
  const char* lpszModule;  // the module name, upper case
  const char* lpszDescription;
  WORD wHeapSize;  // HEAPSIZE; 0 for none
  LIBENTRYPROC lpfnLibEntry;
  WORD wExports;  // entries in pExports
  const tagMODULEEXPORT* pExports;
};

}  // namespace korvan

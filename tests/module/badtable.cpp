// badtable.cpp - shared objects whose entry table the loader must refuse,
// one fault each (chosen by a definition at build time).
#include "platform/emu/module_table.h"

using namespace korvan;

namespace {

INT16 BadEntry(HINSTANCE, WORD, WORD, LPSTR) { return 1; }
void BadExport() {}

#if defined(BADORDINALS)
// The names differ, so the repeated ordinal 2 is the one thing here for the loader to object to.
const tagMODULEEXPORT aExports[] = {
    {2, "FIRST", &BadExport, FALSE},
    {2, "SECOND", &BadExport, FALSE},
};
#elif defined(BADCASE)
const tagMODULEEXPORT aExports[] = {
    {2, "Lower", &BadExport, FALSE},
};
#else
const tagMODULEEXPORT aExports[] = {
    {2, "FINE", &BadExport, FALSE},
};
#endif

#if defined(BADMAGIC)
constexpr DWORD dwMagic = 0x12345678;
#else
constexpr DWORD dwMagic = MODULE_TABLE_MAGIC;
#endif

#if defined(BADNAME)
// SOMEBODY is the deliberate mismatch with the name asked for. The other variants carry the name
// they are loaded by, so a name check cannot hide their own fault.
constexpr const char* lpszModule = "SOMEBODY";
#elif defined(BADMAGIC)
constexpr const char* lpszModule = "BADMAGIC";
#elif defined(BADORDINALS)
constexpr const char* lpszModule = "BADORDINALS";
#else
constexpr const char* lpszModule = "BADCASE";
#endif

}  // namespace

// A const at namespace scope has internal linkage by default; this declaration makes it external,
// unmangled and open to lookup by name.
extern "C" __attribute__((visibility("default"))) const tagMODULETABLE ModuleEntryTable;

const tagMODULETABLE ModuleEntryTable = {
    dwMagic,
    MODULE_TABLE_VERSION,
    lpszModule,
    "a faulty module",
    0,
    &BadEntry,
    static_cast<WORD>(sizeof aExports / sizeof aExports[0]),
    aExports,
};

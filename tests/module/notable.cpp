// notable.cpp - a shared object that is no module: it has no entry table.
extern "C" int NotAModule() { return 1; }

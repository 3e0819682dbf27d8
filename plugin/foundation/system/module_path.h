// The plug-in's own file path, for finding files that lie beside it.
#pragma once

#include <string>

// The absolute, normalised path of the module's file; empty when it cannot be told.
std::string GetModulePath();
// The absolute path of a module the loader knows as `name`: a bare name is the executable itself
// ("/proc/self/exe"), a relative one is taken from the working directory.
std::string ResolveModulePath(const std::string& name);
// The part of `GetModulePath` after its last "/".
std::string GetModuleLeafName();
// The module path as UTF-16 (one unit per byte), made once and kept until exit.
const char16_t* GetModulePathWide();

// Appends `tail` to `path` in place, resolving "." and ".." and dropping repeated "/"; a tail
// beginning with "/" replaces the path.
void AppendNormalizedPath(std::string& path, const std::string& tail);

// The module's resource-callback registry: functions that (re)load the module's resources, such as
// its message catalog. A process-wide ordered list of functions under one recursive lock.
#pragma once

#include <vector>

using RegistryCallback = void (*)();

// Adds `callback` and runs it at once, still under the registry's lock. A callback added while
// others run is placed before them, so the ones that were there first stay at the end. Adding a
// registered function again does nothing.
void AddRegistryCallback(RegistryCallback callback);

// Removes every occurrence of `callback`.
void RemoveRegistryCallback(RegistryCallback callback);

// The callbacks in registry order.
std::vector<RegistryCallback> ListRegistryCallbacks();

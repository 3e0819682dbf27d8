// The module's resource-callback registry: functions that (re)load the module's resources, such as
// its message catalog. A process-wide sorted list of function addresses under one lock.
#pragma once

using RegistryCallback = void (*)();

// Adds `callback`; when it was not yet registered, runs it at once, still under the registry's
// lock. Adding a registered function again does nothing.
void AddRegistryCallback(RegistryCallback callback);

// Removes `callback` from the registry.
void RemoveRegistryCallback(RegistryCallback callback);

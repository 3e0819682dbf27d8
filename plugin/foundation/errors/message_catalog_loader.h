// Loading of the module's translated message catalog.
//
// The loader runs as a resource-registry callback. It asks the module's resource reader for
// "tarvo_sorn.msg" of the module's locale and makes it the current catalog when it is a valid
// image, else the built-in English image. Loaded images are kept until exit.
#pragma once

#include <cstddef>
#include <memory>

// Reads a resource of the module's locale: fills `bytes` and `length` and returns true, or returns
// false when there is no such resource.
using ModuleResourceReader = bool (*)(const char* name, std::unique_ptr<unsigned char[]>& bytes,
                                      size_t& length);

// Installs the reader the loader uses; null: the module has no resources.
void SetModuleResourceReader(ModuleResourceReader reader);

void LoadMessageCatalog();

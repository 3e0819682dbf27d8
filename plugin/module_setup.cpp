// Set-up of the module at load, before any other static initialisation of the module.
#include "plugin/addon/module_resources.h"

namespace {

// Catalogs come from the module's resources from the first message look-up on.
__attribute__((constructor(101))) void InstallResourceReader() {
  AppBackup::InstallModuleResourceReader();
}

}  // namespace

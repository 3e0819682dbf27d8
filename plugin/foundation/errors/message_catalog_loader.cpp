#include "plugin/foundation/errors/message_catalog_loader.h"

#include <atomic>
#include <vector>

#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/system/module_exit.h"

namespace {

constexpr char kCatalogResourceName[] = "tarvo_sorn.msg";

std::atomic<ModuleResourceReader> resource_reader{nullptr};

// Every image that was ever current; texts handed out point into them. Only touched by the loader,
// which runs under the registry's lock, and by the exit handler.
std::vector<std::unique_ptr<unsigned char[]>>& LoadedCatalogs() {
  static std::vector<std::unique_ptr<unsigned char[]>> catalogs;
  return catalogs;
}

void FreeLoadedCatalogs() {
  SetCurrentCatalogImage(nullptr);
  LoadedCatalogs().clear();
}

}  // namespace

void SetModuleResourceReader(ModuleResourceReader reader) { resource_reader.store(reader); }

void LoadMessageCatalog() {
  // The list is made before its exit handler is arranged, so the handler runs first.
  LoadedCatalogs();
  RunAtModuleExit<FreeLoadedCatalogs>();

  std::unique_ptr<unsigned char[]> bytes;
  size_t length = 0;
  const ModuleResourceReader reader = resource_reader.load();
  // A catalog must hold every entry of this module's table and nothing that points outside it:
  // texts are read without further checks afterwards.
  if (reader != nullptr && reader(kCatalogResourceName, bytes, length) &&
      IsValidCatalogImage(bytes.get(), length, kMessageCount)) {
    LoadedCatalogs().push_back(std::move(bytes));
    SetCurrentCatalogImage(LoadedCatalogs().back().get());
  } else {
    SetCurrentCatalogImage(nullptr);
  }
  MarkMessageCatalogLoaded();
}

// Loads a plug-in module and prints what its resources gave it: its locale folders and the text of
// one catalog entry. The locale is read once per process, so tests run this in a fresh process.
//
// usage: tarvo_resource_probe <module.so>
#include <dlfcn.h>

#include <cstdio>

#include "plugin/foundation/errors/message_ids.h"
#include "plugin/module_probe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module.so>\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const auto get_probe =
      reinterpret_cast<const ModuleProbe* (*)()>(dlsym(module, "TEST_GetModuleProbe"));
  if (get_probe == nullptr) return 1;
  const ModuleProbe* probe = get_probe();
  std::printf("locales=%s\ntext=", probe->Locales());
  for (const char16_t* unit = probe->MessageText(kMsgCanceled); *unit != 0; ++unit) {
    std::putchar(*unit < 0x80 ? static_cast<char>(*unit) : '?');
  }
  std::putchar('\n');
  dlclose(module);
  return 0;
}

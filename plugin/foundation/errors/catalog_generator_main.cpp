// Writes the built-in English catalog image, generated from the message table, as a C++ source.
//
// usage: catalog_generator <output.cpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Message {
  const char* identifier;
  const char* text;
};

constexpr Message kMessages[] = {
#define TARVO_MESSAGE(identifier, text) {#identifier, text},
#include "plugin/foundation/errors/message_table.inc"
#undef TARVO_MESSAGE
};

void PutWord(std::vector<unsigned char>& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  const size_t count = sizeof(kMessages) / sizeof(kMessages[0]);
  std::vector<unsigned char> image(8 + 4 * count);
  for (size_t k = 0; k < count; ++k) {
    const size_t entry_at = 8 + 4 * k;
    PutWord(image, entry_at, static_cast<uint32_t>(image.size() - entry_at));
    for (const char* c = kMessages[k].text; *c != 0; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) {
        std::fprintf(stderr, "%s: message %s is not ASCII\n", argv[0], kMessages[k].identifier);
        return 1;
      }
      image.push_back(static_cast<unsigned char>(*c));
      image.push_back(0);
    }
    image.push_back(0);
    image.push_back(0);
  }
  PutWord(image, 0, static_cast<uint32_t>(image.size()));
  PutWord(image, 4, 1686);

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Generated from message_table.inc; do not edit.\n");
  std::fprintf(out, "extern const unsigned char kBuiltinCatalogImage[];\n");
  std::fprintf(out, "alignas(8) const unsigned char kBuiltinCatalogImage[%zu] = {", image.size());
  for (size_t i = 0; i < image.size(); ++i) {
    std::fprintf(out, "%s%u,", i % 16 == 0 ? "\n" : "", image[i]);
  }
  std::fprintf(out, "\n};\n");
  return std::fclose(out) == 0 ? 0 : 1;
}

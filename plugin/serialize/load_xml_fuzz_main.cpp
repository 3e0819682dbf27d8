// libFuzzer target: any bytes, as XML text or binary XML, either load or fail; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/serialize/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  buf_ifile<unsigned char> file(data, static_cast<uint32_t>(size));
  std::unique_ptr<XmlNode> root;
  int32_t line = 0;
  int32_t column = 0;
  LoadXmlDocument(root, file, line, column);
  return 0;
}

// Loading small XML documents into `XmlNode` trees, from XML text or from binary XML ("BXML",
// versions 1 and 2). Only reads: elements, attributes, character data, CDATA, the predefined
// entities and character references; comments, processing instructions and a document type
// declaration without internal subset are skipped. Text is always UTF-8, whatever a declaration
// says; whitespace folds to single spaces unless `xml:space="preserve"`. Elements nest at most
// 256 deep. Reports by its result, never by throwing its own errors; an error left in the file's
// slot (0x40002 for a cut-off binary document) fails the load.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/serialize/xml_node.h"

class i_file;

inline constexpr int32_t kMaxXmlDepth = 256;

// Reads one document from `file` (from its position) into `root`. True when the whole document
// was read; on failure `root` may hold the part read so far. `line` and `column` receive the
// 1-based position of the token where reading stopped (both 1 after a binary document).
bool LoadXmlDocument(std::unique_ptr<XmlNode>& root, i_file& file, int32_t& line, int32_t& column);

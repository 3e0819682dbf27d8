/*
 * Formats object names from templates and sends the tag request; the numbers are turned into text
 * first, so the templates receive strings alone.
 */
#include "plugin/items/storage_object_names.h"

#include <vector>

#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace AppBackup {
namespace {

std::u16string Decimal(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  // Digits are ASCII, so widening each char gives the right UTF-16 unit.
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::u16string GetRankBlobName(std::uint32_t rank) {
  return FormatMessageText(u"rank_{0}_blob", {Decimal(rank)});
}

std::u16string GetBunchName(std::uint64_t bunch, const std::u16string& text) {
  return FormatMessageText(u"bunch_{0}_{1}", {Decimal(bunch), text});
}

void SendHdchRequest(const Common::LineTag& site, file_object& file, std::uint32_t value) {
  // Fails the build if the structure stops matching the size of the block.
  static_assert(sizeof(TagRequest) == 8, "the HDCH block is 8 bytes");
  TagRequest request;
  // Keeps the bit pattern; the field is signed.
  request.tag = static_cast<std::int32_t>(value);
  CheckedOptionalIoctl(site, file, &request);
}

}  // namespace AppBackup

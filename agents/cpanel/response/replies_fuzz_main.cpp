// libFuzzer target: any bytes as a WHM or UAPI reply, or as the remote MySQL profiles file, go
// through every decoder and give a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/cpanel/response/uapi.h"
#include "agents/cpanel/response/whm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::cpanel;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)whm::NewResponseMetadata(reply);
  (void)whm::NewAccounts(reply);
  (void)whm::NewVersion(reply);
  (void)whm::NewPayload(reply);
  (void)whm::NewAccountSummary(reply);
  (void)whm::NewDomainInfo(reply);
  (void)whm::NewListPopsFor(reply);
  (void)whm::NewMySqlServer(reply);
  (void)whm::NewMysqlProfiles(reply);
  (void)uapi::NewUapiResult(reply);
  (void)uapi::NewListDomainsData(reply);
  return 0;
}

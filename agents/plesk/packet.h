#pragma once
// The answer packet of the panel's XML API, decoded into one record with a branch per operator
// (customer, reseller, webspace, site, subdomain, database, mail, db_server); a query reads only
// its own branch. Decoding rules:
//   - the root element must be "packet"; elements not listed here are ignored;
//   - a single-valued element that occurs more than once keeps its last value (a repeated
//     block is merged into the same record); repeated elements keep every occurrence in order;
//   - an integer element is trimmed and reads as 0 when empty; an integer that is not decimal,
//     or a UUID element that is not a UUID, fails the whole answer.
//   - every result carries the panel's verdict (status, errcode, errtext); the results whose
//     status is "error" are kept in `errors`, whatever their operator, so a query can tell an
//     error answer from an empty one; a "system" element whose status is "error" (the
//     authentication failure, a malformed request) fails the whole answer.
// Plain values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"
#include "agents/plesk/uuid.h"

namespace agent::plesk {

// result / status, errcode, errtext
struct ResultError {
  std::int64_t errcode = 0;
  std::string errtext;
};

// data / hosting / vrt_hst / property
struct HostingProperty {
  std::string name;
  std::string value;
};

// customer / get / result: data / gen_info
struct CustomerGenInfo {
  std::string cr_date, pname, login, email;
  Uuid guid, vendor_guid;
  std::string owner_id, owner_login;
};
struct CustomerResult {
  std::string id;
  CustomerGenInfo gen_info;
};

// reseller / get / result: data / gen-info
struct ResellerGenInfo {
  std::string cr_date, pname, login, email;
  Uuid guid;
};
struct ResellerResult {
  std::string id;
  ResellerGenInfo gen_info;
};

struct WebSpaceGenInfo {
  std::string cr_date, pname, login, email;
  Uuid guid, vendor_guid;
  std::string owner_id, owner_login, name, htype, dns_ip_address, ascii_name;
};
struct WebSpaceResult {
  std::string id, status;
  WebSpaceGenInfo gen_info;
  std::vector<HostingProperty> hosting;
};

struct SiteGenInfo {
  std::string cr_date, name;
  Uuid guid;
  std::string ascii_name;
  std::int64_t webspace_id = 0;
};
struct SiteResult {
  std::string id;
  SiteGenInfo gen_info;
  std::vector<HostingProperty> hosting;
};

struct SubdomainResult {
  std::int64_t errcode = 0;
  std::string errtext, id;
  // data
  std::string parent;
  std::int64_t data_id = 0;
  std::string name;
};

struct DatabaseResult {
  std::string id, status;
  std::int64_t webspace_id = 0;
  std::string name, type;
  std::int64_t db_server_id = 0;
};

struct MailName {
  std::int64_t id = 0;
  std::string name;
  struct {
    std::string enabled;
    std::int64_t quota = 0;
    std::int64_t usage = 0;
  } mailbox;
  struct {
    std::vector<std::string> values;
    std::string type;
  } password;
  std::string antivir, description;
};

struct DbServerResult {
  std::string id;
  std::string host, port, type, admin, status;
  std::int64_t db_num = 0;
};

struct Packet {
  std::string version;  // the root's "version" attribute
  std::vector<CustomerResult> customers;
  std::vector<ResellerResult> resellers;
  std::vector<WebSpaceResult> webspaces;
  std::vector<SiteResult> sites;
  SubdomainResult subdomain;
  std::vector<DatabaseResult> databases;
  std::vector<MailName> mail_names;  // of every mail / get_info / result, in document order
  std::vector<DbServerResult> db_servers;
  std::vector<ResultError> errors;  // of every result with status "error", in document order
};

base::Result<Packet> DecodePacket(std::string_view body);

}  // namespace agent::plesk

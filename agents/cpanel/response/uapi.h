#pragma once
// Replies of cPanel's "uapi --output=json": a result object that carries a list of error texts.
// Each decoder takes the tool's output, turns a reported failure into an error and returns only
// what its caller needs; a decoder that fails returns no partial result. Pure functions.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the reply's JSON members (the key beside each field).

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::cpanel::uapi {

struct ErrorResponse {
  std::vector<std::string> Errors;  // "errors"
  // No error when the list is empty, else the texts joined with "; ".
  base::Error Check() const;
};

struct CommandResponse {
  ErrorResponse Result;  // "result"
};

struct ListDomainsData {
  std::string MainDomain;                 // "main_domain"
  std::vector<std::string> AddonDomains;  // "addon_domains"
  std::vector<std::string> SubDomains;    // "sub_domains"
};

struct ListDomainsResult {
  ListDomainsData Data;             // "data"
  std::vector<std::string> Errors;  // "errors"
  base::Error Check() const;
};

struct ListDomainsResponse {
  ListDomainsResult Result;  // "result"
};

// Email add_pop, Mysql create_database, create_user, delete_database: the error of the result.
base::Error NewUapiResult(std::string_view output);

// DomainInfo list_domains.
base::Result<ListDomainsData> NewListDomainsData(std::string_view output);

}  // namespace agent::cpanel::uapi

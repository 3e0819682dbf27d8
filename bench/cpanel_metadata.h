// The cPanel metadata document of the benchmarks that record it as an item tree: 10,000 accounts
// (or as many as asked) of 3 databases, 5 mailboxes and 3 sites each, as a plain file and as the
// agent's gzip archive.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

constexpr int kCpanelAccounts = 10000;
constexpr int kCpanelDatabases = 3;
constexpr int kCpanelMailboxes = 5;
constexpr int kCpanelSites = 3;

// The metadata document as the agent writes it, with the members the tree does not read.
inline std::string MakeCpanelMetadata(int accounts = kCpanelAccounts) {
  std::string json = R"({"timestamp": "2026-12-17T10:00:00Z", "cpanel": {"version": "11.110"},)"
                     R"( "dbServers": [], "unmappedDBs": [], "accounts": {)";
  char user[16];
  for (int a = 0; a < accounts; ++a) {
    std::snprintf(user, sizeof user, "user%05d", a);
    const std::string u = user;
    json += (a ? ", \"" : "\"") + u + "\": {\"id\": \"" + u + "\", \"name\": \"" + u +
            "\", \"owner\": \"root\", \"gid\": " + std::to_string(1000 + a) +
            ", \"homeDir\": \"/home/" + u + "\", \"domain\": \"" + u +
            ".example\", \"subDomains\": [], \"addonDomains\": [], \"filters\": [], \"dbs\": [";
    for (int d = 0; d < kCpanelDatabases; ++d) {
      json += (d ? ", " : "") + std::string("{\"name\": \"") + u + "_db" + std::to_string(d) +
              "\", \"type\": \"mysql\"}";
    }
    json += "], \"emails\": [";
    for (int m = 0; m < kCpanelMailboxes; ++m) {
      const std::string box = "box" + std::to_string(m);
      json += (m ? ", " : "") + std::string("{\"email\": \"") + box + "@" + u +
              ".example\", \"login\": \"" + box + "\", \"quota\": 1024}";
    }
    json += "], \"domainsData\": {";
    for (int s = 0; s < kCpanelSites; ++s) {
      const std::string site = (s ? "site" + std::to_string(s) + "." : "") + u + ".example";
      json += (s ? ", \"" : "\"") + site + "\": {\"type\": \"" + (s ? "sub" : "main") +
              "\", \"owner\": \"" + u + "\", \"user\": \"" + u + "\", \"documentroot\": \"/home/" +
              u + "/public_html\"}";
    }
    json += "}}";
  }
  return json + "}}";
}

struct CpanelMetadataFiles {
  std::string text;
  std::string plain;   // the document as a file
  std::string packed;  // "metadata.json" in a gzip tar archive
};

// Both files in `dir`.
inline CpanelMetadataFiles WriteCpanelMetadataFiles(const std::string& dir,
                                                    int accounts = kCpanelAccounts) {
  CpanelMetadataFiles made;
  made.text = MakeCpanelMetadata(accounts);
  made.plain = dir + "/plain.json";
  std::ofstream(made.plain, std::ios::binary) << made.text;
  std::ofstream(dir + "/metadata.json", std::ios::binary) << made.text;
  made.packed = dir + "/packed.json";
  const std::string pack = "tar -czf " + made.packed + " -C " + dir + " metadata.json";
  if (std::system(pack.c_str()) != 0) std::abort();
  return made;
}

}  // namespace bench

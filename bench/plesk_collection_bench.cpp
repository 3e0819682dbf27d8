// Times the Plesk metadata collection against the XML API stand-in at a set latency, next to the
// same number of bare requests over the same kind of client: a synthetic panel of N webspaces of
// the admin, each with S sites (the main site, one subdomain of it and S-2 other sites), one
// mailbox a site and one database a webspace. Runs as root in private network, UTS and mount
// namespaces of its own (the stand-in listens on 127.0.0.1:8443 only there).
//
//   plesk_collection_bench [WEBSPACES [SITES [LATENCY_MS]]]   (default 1000 5 1)
//
// Prints the requests made, the time taken, one bare request's round trip and their ratio: the
// collection should stay within 1.2 x requests x round trip, over one TLS handshake. A run whose
// document lacks a webspace fails: a collection cut short would pass for a fast one.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "agents/base/base_path_file_system.h"
#include "agents/base/log.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/metadata_collection.h"
#include "agents/restoreenv/metadata_readback.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kKey[] = "bench-key";
constexpr char kUrl[] = "https://127.0.0.1:8443/enterprise/control/agent.php";
// The sandbox looks its canned answers up by command line, so this text has to match the query the
// collection runs. The row given for it in main follows the column order here: id, login, pname,
// email, cr_date, guid, separated by tabs.
constexpr char kAdminRows[] =
    "plesk db -Ne SELECT c.id, c.login,c.pname, c.email, c.cr_date, c.guid FROM clients AS c "
    "WHERE c.type = 'admin';";
// Both the key of a canned reply in Replies and the request that main sends as its yardstick.
constexpr char kPing[] = "<server><get_protos/></server>";

// Pads the number to the twelve digits of a GUID's last group: 42 gives
// 00000000-0000-4000-8000-000000000042.
std::string Guid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
json Reply(const std::string& inner) { return {{"body", "<packet>" + inner + "</packet>"}}; }

// Builds the panel as a map from request text to canned reply, so every key must match a request
// as the collection words it, element order included. Each webspace adds 2 x sites + 2 entries:
// its main site, sites-1 subdomain queries, one list of child sites, one mail query a site and one
// database query. With 1000 webspaces of 5 sites that is 12,000 entries, plus the five written
// after the loop.
json Replies(int webspaces, int sites) {
  json r;
  std::string list;
  // Ids must not collide, as they are part of the request keys. Webspaces take 2 to webspaces+1
  // and the further sites count up from webspaces+10: for 1000 webspaces, 2 to 1001 and then 1010
  // onwards.
  int next_id = webspaces + 10;
  for (int w = 1; w <= webspaces; ++w) {
    const std::string id = std::to_string(w + 1);
    const std::string name = fmt::format("w{}.test", w);
    list += "<result><status>ok</status><id>" + id + "</id><data><gen_info><name>" + name +
            "</name><guid>" + Guid(w) +
            "</guid></gen_info><hosting><vrt_hst><property><name>"
            "www_root</name><value>/var/www/vhosts/" +
            name +
            "</value></property></vrt_hst>"
            "</hosting></data></result>";
    // The main site answers under the webspace's own id, so this key and the webspace list share
    // one number.
    r[fmt::format(
        "<site><get><filter><id>{}</id></filter><dataset><gen_info/><hosting/>"
        "</dataset></get></site>",
        id)] = Reply("<site><get><result><id>" + id + "</id><data><gen_info><name>" + name +
                     "</name><ascii-name>" + name +
                     "</ascii-name></gen_info></data></result></get>"
                     "</site>");
    std::string children;
    std::vector<std::string> site_ids = {id};
    // Starts at 1 because the main site already counts as one of the sites; with sites = 1 the
    // loop adds nothing and the child list below stays empty.
    for (int s = 1; s < sites; ++s) {
      const std::string sid = std::to_string(next_id++);
      site_ids.push_back(sid);
      const std::string sname = fmt::format("s{}.{}", s, name);
      children += "<result><id>" + sid + "</id><data><gen_info><name>" + sname +
                  "</name><ascii-name>" + sname + "</ascii-name></gen_info></data></result>";
      // Each further site is asked whether it is a subdomain. The first one answers with its
      // parent's name, the others with error 1013, which here is an ordinary answer and not a
      // failure of the run.
      r[fmt::format("<subdomain><get><filter><id>{}</id></filter></get></subdomain>", sid)] =
          s == 1 ? Reply("<subdomain><get><result><id>" + sid + "</id><data><parent>" + name +
                         "</parent><id>" + sid + "</id></data></result></get></subdomain>")
                 : Reply(
                       "<subdomain><get><result><status>error</status><errcode>1013</errcode>"
                       "<errtext>subdomain does not exist</errtext></result></get></subdomain>");
    }
    r[fmt::format(
        "<site><get><filter><parent-id>{}</parent-id></filter><dataset><gen_info/>"
        "<hosting/></dataset></get></site>",
        id)] = Reply("<site><get>" + children + "</get></site>");
    // The list includes the main site, so each webspace gets as many mailboxes as it has sites.
    // The site id doubles as the mailbox id, which keeps those unique too.
    for (const std::string& sid : site_ids) {
      r[fmt::format(
          "<mail><get_info><filter><site-id>{}</site-id></filter><mailbox/>"
          "<mailbox-usage/></get_info></mail>",
          sid)] =
          Reply("<mail><get_info><result><mailname><id>" + sid +
                "</id><name>info</name>"
                "<mailbox><quota>-1</quota></mailbox></mailname></result></get_info></mail>");
    }
    r[fmt::format(
        "<database><get-db><filter><webspace-id>{}</webspace-id></filter></get-db>"
        "</database>",
        id)] = Reply("<database><get-db><result><id>" + id + "</id><name>db" + id +
                     "</name><type>mysql</type></result></get-db></database>");
  }
  // Written after the loop, once the list holds every webspace. Owner 1 is the id in the admin's
  // row that main hands to the sandbox.
  r["<webspace><get><filter><owner-id>1</owner-id></filter><dataset><hosting/><gen_info/>"
    "</dataset></get></webspace>"] = Reply("<webspace><get>" + list + "</get></webspace>");
  r["<db_server><get><filter/></get></db_server>"] = Reply(
      "<db_server><get><result><id>1</id><data><host>localhost</host><type>mysql</type>"
      "<status>DOWN</status></data></result></get></db_server>");
  // No customers and, below, no resellers: the admin owns all the webspaces, and no further owners
  // have to be queried.
  r["<customer><get><filter/><dataset><gen_info/></dataset></get></customer>"] =
      Reply("<customer><get></get></customer>");
  r["<reseller><get><filter/><dataset><gen-info/></dataset></get></reseller>"] =
      Reply("<reseller><get></get></reseller>");
  r[kPing] =
      Reply("<server><get_protos><result><status>ok</status></result></get_protos></server>");
  return r;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "plesk_collection_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int webspaces = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int sites = argc > 2 ? std::stoi(argv[2]) : 5;
  const int latency_ms = argc > 3 ? std::stoi(argv[3]) : 1;
  agent::base::SetLogLevel(agent::base::LogLevel::kWarning);

  panel_testing::PleskSandbox sandbox;
  if (auto err = sandbox.Enter(
          {{"replies",
            {{"plesk bin secret_key -c -description binary access token", {{"stdout", kKey}}},
             {kAdminRows,
              {{"stdout", "1\tadmin\tAdmin\ta@x.test\t2024-01-01\t" + Guid(1) + "\n"}}}}}});
      !err.empty()) {
    return Fail(err);
  }
  if (auto err = sandbox.StartApi(
          {{"key", kKey}, {"latency_ms", latency_ms}, {"replies", Replies(webspaces, sites)}});
      !err.empty()) {
    return Fail(err);
  }

  // One bare request's round trip, over a kept-alive connection as the collection uses it.
  auto ping = agent::plesk::CreateClient(kUrl, {});
  if (!ping) return Fail(ping.error().Message());
  constexpr int kPings = 200;
  (void)agent::plesk::SendPleskXMLRequest(**ping, {kPing});  // the handshake, not timed
  auto start = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    auto answer = agent::plesk::SendPleskXMLRequest(**ping, {kPing});
    if (!answer) return Fail(answer.error().Message());
  }
  const double rtt_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kPings;
  // Taken after the pings, so that subtracting it leaves them out of the request count.
  const std::size_t before = sandbox.ApiJournal().size();

  agent::base::OsFileSystem fs;
  agent::plesk::FreezeConfig config;
  config.MetaOutputFile = sandbox.Dir() + "/metadata.json";
  // Static because the event logger is given its address, and config holds that logger until main
  // ends.
  static const agent::ovra::VersionInfo version{"1", "2", "3", "4", "5"};
  auto events = agent::ovra::NewEventLogger(fs, "Velmora Brisk Agent", &version, "PLESK", "18.0.61",
                                            sandbox.Dir() + "/events.log");
  if (!events) return Fail(events.error().Message());
  config.Events = std::move(*events);
  // A new client rather than the one used for the pings, so the connections counted at the end are
  // the collection's own.
  auto client = agent::plesk::CreateClient(kUrl, {});
  if (!client) return Fail(client.error().Message());
  // The clock covers Collect alone; reading the document back happens after it has stopped.
  start = Clock::now();
  if (auto err = agent::plesk::Collect(fs, **client, config)) return Fail(err.Message());
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::size_t collected = 0;
  // The callback parses the document and counts the webspaces over all its customers. A parse
  // error is handed on and fails the run, while a default-made Error means success.
  if (auto err = agent::restoreenv::LoadMetaFileFromArchive(
          fs, agent::core::kMetadataMemberName, config.MetaOutputFile, [&](const json& doc) {
            auto metadata = agent::plesk::UnmarshalMetadata(doc);
            if (!metadata) return metadata.error();
            for (const auto& [id, customer] : metadata->Customers) {
              collected += customer.Webspaces.size();
            }
            return agent::base::Error();
          })) {
    return Fail("reading the document back: " + err.Message());
  }
  // Must match exactly: a surplus fails the run just as a shortfall does.
  if (collected != static_cast<std::size_t>(webspaces)) {
    return Fail(fmt::format("{} of {} webspaces collected", collected, webspaces));
  }

  const auto journal = sandbox.ApiJournal();
  const std::size_t requests = journal.size() - before;
  std::set<int> connections;
  // Starts at the first entry after the pings, so the set holds just the connection numbers seen
  // since then; its size is the number of distinct connections.
  for (std::size_t i = before; i < journal.size(); ++i) {
    connections.insert(journal[i]["connection"].get<int>());
  }
  std::printf("panel: %d webspaces x %d sites, latency %d ms\n", webspaces, sites, latency_ms);
  std::printf("collection: %zu requests in %.0f ms over %zu TLS connection(s)\n", requests,
              total_ms, connections.size());
  std::printf("bare request round trip: %.3f ms\n", rtt_ms);
  // Close to 1 means the time went on the requests themselves, one after another. For example,
  // 12,000 requests at 1.3 ms make 15,600 ms, so a collection of 17,160 ms gives 1.100. The target
  // is only printed: a higher ratio still exits with 0.
  std::printf("time / (requests x round trip) = %.3f (target <= 1.2)\n",
              total_ms / (static_cast<double>(requests) * rtt_ms));
  return 0;
}

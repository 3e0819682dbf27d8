// Times the account part of the cPanel metadata collection (every panel and doveadm call it
// makes) against the same number of bare process starts through the same process seam.
//
//   metadata_collection_bench --write-fixture DIR N   writes DIR/state.json, DIR/passwd and
//                                                     DIR/group for N accounts of one mailbox
//   metadata_collection_bench --run N [JOURNAL [ROUNDS]]  (inside tests/panel/sandbox.sh)
//                                                     collects ROUNDS (3) times, each next to
//                                                     as many bare starts, and prints the timings
// bench/metadata_collection.sh drives both.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/base/file_system.h"
#include "agents/cpanel/account_collection.h"
#include "agents/exec/backend.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json WhmOk(json data) {
  return {{"json", {{"metadata", {{"reason", "OK"}, {"result", 1}}}, {"data", std::move(data)}}}};
}

int WriteFixture(const std::string& dir, int n) {
  json accounts = json::array(), domains = json::array(), dbs = json::array();
  json replies = json::object();
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  std::string group = "root:x:0:\n";
  for (int i = 0; i < n; ++i) {
    const std::string user = fmt::format("u{}", i);
    const std::string uid = std::to_string(20000 + i);
    const std::string domain = user + ".example";
    const std::string mailbox = "info@" + domain;
    accounts.push_back({{"user", user}, {"uid", uid}, {"owner", "root"}});
    domains.push_back({{"domain", domain},
                       {"domain_type", "main"},
                       {"user", user},
                       {"user_owner", "root"},
                       {"docroot", "/home/" + user + "/public_html"}});
    dbs.push_back({{"name", user + "_db"}, {"engine", "mysql"}, {"cpuser", user}});
    replies["whmapi1 list_pops_for user=" + user + " --output=json"] = WhmOk({{"pops", {mailbox}}});
    replies["doveadm user -f home -u " + mailbox] = {{"stdout", "/home/" + user + "\n"}};
    replies["doveadm -f json quota get -u " + mailbox] = {
        {"stdout", R"([{"type":"STORAGE","limit":"1024"}])"}};
    passwd += fmt::format("{}:x:{}:{}::/home/{}:/bin/false\n", user, uid, uid, user);
    group += fmt::format("{}:x:{}:\n", user, uid);
  }
  replies["whmapi1 listaccts --output=json"] = WhmOk({{"acct", accounts}});
  replies["whmapi1 get_domain_info --output=json"] = WhmOk({{"domains", domains}});
  replies["whmapi1 list_databases --output=json"] = WhmOk({{"payload", dbs}});
  // One file per call, so each stand-in call reads only its own reply.
  const std::string reply_dir = dir + "/replies";
  std::filesystem::create_directories(reply_dir);
  for (auto it = replies.begin(); it != replies.end(); ++it) {
    std::string name;
    for (char c : it.key())
      name += c == '/' ? std::string("%2F") : c == '%' ? "%25" : std::string(1, c);
    std::ofstream(reply_dir + "/" + name) << it.value().dump();
  }
  std::ofstream(dir + "/state.json") << json{{"reply_files", reply_dir}}.dump();
  std::ofstream(dir + "/passwd") << passwd;
  std::ofstream(dir + "/group") << group;
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t JournalLines(const std::string& journal) {
  std::size_t lines = 0;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per bare start of /bin/true, over `count` starts; negative on failure.
double BareStartSeconds(std::size_t count) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto err = agent::exec::Command("/bin/true")->Run()) {
      std::fprintf(stderr, "bare start failed: %s\n", err.Message().c_str());
      return -1;
    }
  }
  return Seconds(Clock::now() - t0) / static_cast<double>(count);
}

// Each round puts the collection between two runs of bare starts (as many as it will make, up to
// kBareSample each), so both meet the same load however long the collection takes; a round's
// ratio is the collection's time per process it started over the mean time of a bare start. The
// figures are the medians over the rounds.
int Run(int n, const std::string& journal, int rounds) {
  constexpr std::size_t kBareSample = 3000;
  // Three tool calls an account and three for the whole panel (the journal has the exact count).
  const std::size_t sample =
      std::min<std::size_t>(3 * static_cast<std::size_t>(n) + 3, kBareSample);
  std::vector<double> collect_s, bare_s, ratio;
  std::size_t processes = 0;
  for (int r = 0; r < rounds; ++r) {
    agent::base::OsFileSystem fs;
    agent::cpanel::Meta meta;
    meta.DBServers["localhost"] = {};
    const double bare_before = BareStartSeconds(sample);
    // Group ids are looked up in-process: every process the collection starts is a journaled
    // stand-in.
    const std::size_t before = JournalLines(journal);
    const auto start = Clock::now();
    if (auto err = agent::cpanel::CollectAccounts(fs, meta)) {
      std::fprintf(stderr, "collection failed: %s\n", err.Message().c_str());
      return 1;
    }
    const double collect = Seconds(Clock::now() - start);
    if (meta.Accounts.size() != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "collected %zu accounts, expected %d\n", meta.Accounts.size(), n);
      return 1;
    }
    processes = JournalLines(journal) - before;
    const double bare_after = BareStartSeconds(sample);
    if (bare_before < 0 || bare_after < 0 || processes == 0) return 1;
    const double bare = (bare_before + bare_after) / 2;
    collect_s.push_back(collect);
    bare_s.push_back(bare);
    ratio.push_back(collect / static_cast<double>(processes) / bare);
    std::printf(
        "round %d: collection %.3f s, %zu processes (%.2f ms each); bare start %.2f ms before, "
        "%.2f ms after; ratio %.2f\n",
        r + 1, collect, processes, collect * 1000 / static_cast<double>(processes),
        bare_before * 1000, bare_after * 1000, ratio.back());
  }

  std::printf("accounts                          %d\n", n);
  std::printf("account collection                %.3f s (%.2f ms per account; median of %d)\n",
              Median(collect_s), Median(collect_s) * 1000 / n, rounds);
  std::printf("processes started by collection   %zu\n", processes);
  std::printf("bare start of /bin/true           %.2f ms (median)\n", Median(bare_s) * 1000);
  std::printf("collection / same number of bare starts   %.2f (median of rounds; target <= 1)\n",
              Median(ratio));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--write-fixture" && argc == 4) return WriteFixture(argv[2], std::atoi(argv[3]));
  if (mode == "--run" && argc >= 3) {
    const char* state = std::getenv("PANEL_STANDIN_STATE");
    const std::string journal = argc > 3 ? argv[3] : std::string(state ? state : "") + ".journal";
    return Run(std::atoi(argv[2]), journal, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  std::fprintf(
      stderr,
      "usage: %s --write-fixture DIR N | --run N [JOURNAL [ROUNDS]] (inside the panel sandbox)\n",
      argv[0]);
  return 2;
}

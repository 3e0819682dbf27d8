/*
 * Builds the metadata document from scratch on each call, so a test may change its copy without
 * touching another's. Small helpers fill one record and leave the remaining fields at their
 * defaults; RestoreMetadata then puts the records together from the inside out. Assignment into a
 * parent copies, so a record must be complete before it is stored. The map keys repeat the Id
 * fields as decimal text.
 */
#pragma once
// A small Plesk metadata document for restore tests:
//   customer 1 "admin"; customer 5 "client" with webspaces 7 (alpha.test: sites 7 alpha.test
//   with subdomain 12 blog.alpha.test, and 9 beta.test; databases 3 wp1, 4 shop; mailboxes
//   20 bob@alpha.test, 21 ann@beta.test, 22 news@blog.alpha.test) and 10 (gamma.test: site 10,
//   database 6 gdb, no mailboxes); customer 8 "reseller" with webspace 11 (delta.test, site 11 with
//   no home path).

#include "agents/plesk/metadata.h"

namespace agent::plesk::testing {

inline DomainInfo Site(std::int64_t id, std::string name, std::string home) {
  DomainInfo d;
  d.Id = id;
  d.Name = std::move(name);
  d.HomePath = std::move(home);
  return d;
}

inline MailboxData Mailbox(std::int64_t id, std::int64_t domain, std::string name,
                           std::string quota = "-1") {
  MailboxData m;
  m.Id = id;
  m.DomainId = domain;
  m.Name = std::move(name);
  m.Quota = std::move(quota);
  return m;
}

inline DatabaseInfo Database(std::int64_t id, std::string name) {
  DatabaseInfo d;
  d.Id = id;
  d.Name = std::move(name);
  return d;
}

inline Metadata RestoreMetadata() {
  Metadata m;
  Customer admin;
  admin.Type = "admin";
  admin.Id = 1;
  m.Customers["1"] = admin;

  WebSpace alpha;
  alpha.Id = 7;
  alpha.Name = "alpha.test";
  Domain a;
  // Assigning through the base reference sets only the DomainInfo part of the Domain; its
  // Subdomains are filled separately.
  static_cast<DomainInfo&>(a) = Site(7, "alpha.test", "/var/www/vhosts/alpha.test");
  a.Subdomains["12"] = Site(12, "blog.alpha.test", "/var/www/vhosts/alpha.test/blog");
  alpha.Domains["7"] = a;
  Domain b;
  static_cast<DomainInfo&>(b) = Site(9, "beta.test", "/var/www/vhosts/beta.test");
  alpha.Domains["9"] = b;
  // Databases has to hold a map before it is dereferenced; webspace 11 below never gets one.
  alpha.Databases.emplace();
  (*alpha.Databases)["3"] = Database(3, "wp1");
  (*alpha.Databases)["4"] = Database(4, "shop");
  alpha.Mailboxes["20"] = Mailbox(20, 7, "bob", "1048576");
  alpha.Mailboxes["21"] = Mailbox(21, 9, "ann");
  // Belongs to subdomain 12, not to a top-level site.
  alpha.Mailboxes["22"] = Mailbox(22, 12, "news");

  WebSpace gamma;
  gamma.Id = 10;
  gamma.Name = "gamma.test";
  Domain g;
  static_cast<DomainInfo&>(g) = Site(10, "gamma.test", "/var/www/vhosts/gamma.test");
  gamma.Domains["10"] = g;
  gamma.Databases.emplace();
  (*gamma.Databases)["6"] = Database(6, "gdb");

  Customer client;
  client.Type = "client";
  client.Id = 5;
  client.Login = "carol";
  client.Webspaces["7"] = alpha;
  client.Webspaces["10"] = gamma;
  m.Customers["5"] = client;

  WebSpace delta;
  delta.Id = 11;
  delta.Name = "delta.test";
  Domain d;
  // The empty home makes this the site whose files the preflight test expects to be left out.
  static_cast<DomainInfo&>(d) = Site(11, "delta.test", "");
  delta.Domains["11"] = d;
  Customer reseller;
  reseller.Type = "reseller";
  reseller.Id = 8;
  reseller.Webspaces["11"] = delta;
  m.Customers["8"] = reseller;
  return m;
}

}  // namespace agent::plesk::testing

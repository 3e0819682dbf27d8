/*
 * Turns the XML answer of the panel into a Packet in one pass over a parsed document. DecodePacket
 * checks the syntax, the root and the "system" verdict first, then hands each operator's nodes to
 * a function that fills that operator's branch. These functions share one Decoder, which holds the
 * first conversion failure and skips further reads once it has one, so they need no error checks
 * of their own. DecodePacket must therefore ask the Decoder for its error before it returns the
 * packet.
 */
#include "agents/plesk/packet.h"

#include <fmt/format.h>

#include <functional>
#include <pugixml.hpp>

#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/exec/run.h"

namespace agent::plesk {
namespace {

using Node = pugi::xml_node;

// The element's own character data (text and CDATA), not that of its children.
std::string Text(Node node) {
  // Pieces around child elements are joined, so "a<b>x</b>c" gives "ac".
  std::string text;
  for (Node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Walks a document and keeps the first decoding failure; later reads become no-ops.
class Decoder {
 public:
  // Calls `fn` for every child element of `node` named `name`, in document order.
  void Each(Node node, const char* name, const std::function<void(Node)>& fn) {
    for (Node child : node.children(name)) {
      // Tested before each call, so a failure inside `fn` also stops the remaining siblings.
      if (err_) return;
      fn(child);
    }
  }

  // Each occurrence overwrites the field, so the last one wins, even an empty one. An absent
  // element leaves the field as it was, which lets a repeated block add to a record without
  // clearing it.
  void Str(Node node, const char* name, std::string& field) {
    Each(node, name, [&](Node n) { field = Text(n); });
  }

  // As with Str, an absent element keeps the old value; an empty or blank one sets 0. " 42\n"
  // reads as 42, while "1x" fails the decoding.
  void Int(Node node, const char* name, std::int64_t& field) {
    Each(node, name, [&](Node n) {
      const std::string text = Text(n);
      const std::string_view trimmed = base::TrimSpace(text);
      if (trimmed.empty()) {
        field = 0;
        return;
      }
      auto value = base::ParseInt(trimmed, 10, 64);
      if (!value) {
        Fail(fmt::format("element <{}>: {}", name, value.error().Message()));
        return;
      }
      field = *value;
    });
  }

  // The text goes to the parser untrimmed, and an empty element fails here, where an empty integer
  // would read as 0. An absent element is no failure and leaves the field alone.
  void Guid(Node node, const char* name, Uuid& field) {
    Each(node, name, [&](Node n) {
      auto uuid = Uuid::Parse(Text(n));
      if (!uuid) {
        Fail(fmt::format("element <{}>: {}", name, uuid.error().Message()));
        return;
      }
      field = *uuid;
    });
  }

  // Calls `fn` for every node at the path below `node` ("data/gen_info"), so that repeated
  // blocks merge into one record.
  void Path(Node node, std::initializer_list<const char*> path,
            const std::function<void(Node)>& fn) {
    // Descends one name at a time and keeps all matches of each level in document order. With two
    // "data" blocks of one "gen_info" each, the path data/gen_info calls `fn` twice; if a level
    // has no match, `fn` is not called.
    std::vector<Node> level{node};
    for (const char* name : path) {
      std::vector<Node> next;
      for (Node n : level) {
        for (Node child : n.children(name)) next.push_back(child);
      }
      level = std::move(next);
    }
    for (Node n : level) {
      if (err_) return;
      fn(n);
    }
  }

  void Fail(std::string message) {
    // Keeps the first failure, since that one names the element that stopped the decoding.
    if (!err_) err_ = base::NewError(std::move(message));
  }
  const base::Error& Err() const { return err_; }

 private:
  base::Error err_;
};

constexpr char kStatusError[] = "error";

// Keeps the verdict of a result (or of the "system" element) that says "error".
void Verdict(Decoder& d, Node result, std::vector<ResultError>& errors) {
  std::string status;
  d.Str(result, "status", status);
  // Trimmed, so " error " counts as well. A result without a status counts as no error.
  if (base::TrimSpace(status) != kStatusError) return;
  ResultError e;
  d.Int(result, "errcode", e.errcode);
  d.Str(result, "errtext", e.errtext);
  errors.push_back(std::move(e));
}

// Properties from every "vrt_hst" block go into one list, and duplicate names are kept as separate
// entries.
void Hosting(Decoder& d, Node result, std::vector<HostingProperty>& out) {
  d.Path(result, {"data", "hosting", "vrt_hst"}, [&](Node vrt) {
    d.Each(vrt, "property", [&](Node p) {
      HostingProperty property;
      d.Str(p, "name", property.name);
      d.Str(p, "value", property.value);
      out.push_back(std::move(property));
    });
  });
}

// The gen_info members that a customer and a web space share: who the account is and who owns it.
template <typename GenInfo>
void OwnedAccount(Decoder& d, Node g, GenInfo& info) {
  d.Str(g, "cr_date", info.cr_date);
  d.Str(g, "pname", info.pname);
  d.Str(g, "login", info.login);
  d.Str(g, "email", info.email);
  d.Guid(g, "guid", info.guid);
  d.Guid(g, "vendor-guid", info.vendor_guid);
  d.Str(g, "owner-id", info.owner_id);
  d.Str(g, "owner-login", info.owner_login);
}

void Customers(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    CustomerResult c;
    d.Str(r, "id", c.id);
    d.Path(r, {"data", "gen_info"}, [&](Node g) { OwnedAccount(d, g, c.gen_info); });
    // Added even when the verdict was an error, so a refused result still leaves a record, with
    // whatever fields it had. The number of records is therefore not the number of successes.
    p.customers.push_back(std::move(c));
  });
}

void Resellers(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    ResellerResult c;
    d.Str(r, "id", c.id);
    // The reseller branch spells its names with hyphens, "gen-info" and "cr-date", where customers
    // use underscores, so OwnedAccount cannot read it.
    d.Path(r, {"data", "gen-info"}, [&](Node g) {
      ResellerGenInfo& info = c.gen_info;
      d.Str(g, "cr-date", info.cr_date);
      d.Str(g, "pname", info.pname);
      d.Str(g, "login", info.login);
      d.Str(g, "email", info.email);
      d.Guid(g, "guid", info.guid);
    });
    p.resellers.push_back(std::move(c));
  });
}

void WebSpaces(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    WebSpaceResult w;
    d.Str(r, "id", w.id);
    // The record keeps the status as written, while Verdict compares a trimmed copy of its own.
    d.Str(r, "status", w.status);
    d.Path(r, {"data", "gen_info"}, [&](Node g) {
      WebSpaceGenInfo& info = w.gen_info;
      OwnedAccount(d, g, info);
      d.Str(g, "name", info.name);
      d.Str(g, "htype", info.htype);
      d.Str(g, "dns_ip_address", info.dns_ip_address);
      d.Str(g, "ascii-name", info.ascii_name);
    });
    Hosting(d, r, w.hosting);
    p.webspaces.push_back(std::move(w));
  });
}

void Sites(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    SiteResult s;
    d.Str(r, "id", s.id);
    d.Path(r, {"data", "gen_info"}, [&](Node g) {
      SiteGenInfo& info = s.gen_info;
      d.Str(g, "cr_date", info.cr_date);
      d.Str(g, "name", info.name);
      d.Guid(g, "guid", info.guid);
      d.Str(g, "ascii-name", info.ascii_name);
      d.Int(g, "webspace-id", info.webspace_id);
    });
    Hosting(d, r, s.hosting);
    p.sites.push_back(std::move(s));
  });
}

void Subdomain(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    // All results write into the same record, so later values replace earlier ones instead of
    // adding an entry.
    SubdomainResult& s = p.subdomain;
    d.Int(r, "errcode", s.errcode);
    d.Str(r, "errtext", s.errtext);
    d.Str(r, "id", s.id);
    d.Each(r, "data", [&](Node data) {
      d.Str(data, "parent", s.parent);
      // The id inside "data" is kept apart from the id of the result, which is read as text above.
      d.Int(data, "id", s.data_id);
      d.Str(data, "name", s.name);
    });
  });
}

void Databases(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    // The fields of a database sit directly below "result", with no "data" block in between.
    DatabaseResult db;
    d.Str(r, "id", db.id);
    d.Str(r, "status", db.status);
    d.Int(r, "webspace-id", db.webspace_id);
    d.Str(r, "name", db.name);
    d.Str(r, "type", db.type);
    d.Int(r, "db-server-id", db.db_server_id);
    p.databases.push_back(std::move(db));
  });
}

void MailNames(Decoder& d, Node get_info, Packet& p) {
  // Verdicts are gathered in a pass of their own because one result may hold several mail names or
  // none. A refused result without a mail name thus adds an error but no record.
  d.Each(get_info, "result", [&](Node r) { Verdict(d, r, p.errors); });
  d.Path(get_info, {"result", "mailname"}, [&](Node m) {
    MailName mail;
    d.Int(m, "id", mail.id);
    d.Str(m, "name", mail.name);
    d.Each(m, "mailbox", [&](Node box) {
      d.Str(box, "enabled", mail.mailbox.enabled);
      d.Int(box, "quota", mail.mailbox.quota);
      d.Int(box, "usage", mail.mailbox.usage);
    });
    d.Each(m, "password", [&](Node pw) {
      // The values are appended, not overwritten, so a password block with "a" and "b" keeps both.
      d.Each(pw, "value", [&](Node v) { mail.password.values.push_back(Text(v)); });
      d.Str(pw, "type", mail.password.type);
    });
    d.Str(m, "antivir", mail.antivir);
    d.Str(m, "description", mail.description);
    p.mail_names.push_back(std::move(mail));
  });
}

void DbServers(Decoder& d, Node get, Packet& p) {
  d.Each(get, "result", [&](Node r) {
    Verdict(d, r, p.errors);
    DbServerResult s;
    d.Str(r, "id", s.id);
    d.Each(r, "data", [&](Node data) {
      d.Str(data, "host", s.host);
      d.Str(data, "port", s.port);
      d.Str(data, "type", s.type);
      d.Str(data, "admin", s.admin);
      // This is the status inside "data", not the verdict of the result that Verdict reads.
      d.Str(data, "status", s.status);
      d.Int(data, "db_num", s.db_num);
    });
    p.db_servers.push_back(std::move(s));
  });
}

}  // namespace

base::Result<Packet> DecodePacket(std::string_view body) {
  pugi::xml_document doc;
  // By default pugixml drops text that is only white space; parse_ws_pcdata keeps it, so a name of
  // one blank reads as a blank and not as empty. Strings are copied into the packet, so it does
  // not depend on `doc` after the return.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return base::NewError(
        fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  const Node root = doc.document_element();
  if (std::string_view(root.name()) != "packet") {
    return base::NewError(fmt::format("expected element type <packet> but have <{}>", root.name()));
  }
  Packet p;
  p.version = root.attribute("version").value();
  Decoder d;
  // A list of its own, because an error here ends the decoding and must not mix with the
  // per-result errors in the packet.
  std::vector<ResultError> refused;
  d.Each(root, "system", [&](Node n) { Verdict(d, n, refused); });
  if (!refused.empty()) {
    // Only the first refusal is reported, with its text cut to a bounded length.
    return base::NewError(fmt::format("the XML API refused the request: error {}: {}",
                                      refused[0].errcode, exec::RuneTruncate(refused[0].errtext)));
  }
  // The order of these calls sets the order of `errors` between operators: a customer error comes
  // before a mail error, wherever they stand in the document.
  d.Path(root, {"customer", "get"}, [&](Node n) { Customers(d, n, p); });
  d.Path(root, {"reseller", "get"}, [&](Node n) { Resellers(d, n, p); });
  d.Path(root, {"webspace", "get"}, [&](Node n) { WebSpaces(d, n, p); });
  d.Path(root, {"site", "get"}, [&](Node n) { Sites(d, n, p); });
  d.Path(root, {"subdomain", "get"}, [&](Node n) { Subdomain(d, n, p); });
  d.Path(root, {"database", "get-db"}, [&](Node n) { Databases(d, n, p); });
  d.Path(root, {"mail", "get_info"}, [&](Node n) { MailNames(d, n, p); });
  d.Path(root, {"db_server", "get"}, [&](Node n) { DbServers(d, n, p); });
  // Without this check a packet cut short by a bad number or UUID would be returned as if it were
  // complete.
  if (d.Err()) return d.Err();
  return p;
}

}  // namespace agent::plesk

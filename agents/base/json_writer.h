#pragma once
// A compact JSON writer with Go encoding/json's output rules, for texts that are compared byte
// for byte (event-log lines, metadata documents):
//   - strings escape <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, control
//     bytes as \b \f \n \r \t or \u00XX, and invalid UTF-8 as \ufffd;
//   - objects keep the order the caller writes (a record's fields in declaration order); map-like
//     objects go through Map(), which writes keys sorted by bytes;
//   - List() of an empty range writes [] (never null);
//   - floats use the shortest round-trip digits, in exponent form below 1e-6 and from 1e21.
// Commas and colons are placed by the writer. Not thread-safe; one writer per document.
//
//   JsonWriter w;
//   w.BeginObject().Key("name").String("a<b").Key("ids").List(ids, [](JsonWriter& w, int id) {
//     w.Int(id);
//   });
//   w.EndObject();
//   std::string text = w.Take();  // {"name":"a\u003cb","ids":[]}

#include <algorithm>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::base {

// `s` as a JSON string literal, quotes included, escaped as described above.
std::string JsonQuote(std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name of the next value inside an object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  // Non-finite values, which JSON cannot hold, are written as null.
  JsonWriter& Float(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already JSON text (a custom encoding of one field), inserted as it is.
  JsonWriter& Raw(std::string_view json);
  // A decoded document, re-encoded with these rules (object keys in byte order).
  JsonWriter& Value(const nlohmann::json& value);

  // An array of the range's elements, each written by write(writer, element); [] when empty.
  template <typename R, typename Fn>
  JsonWriter& List(const R& items, Fn write) {
    BeginArray();
    for (const auto& item : items) write(*this, item);
    return EndArray();
  }

  // An object of (key, value) pairs written in byte order of the keys, whatever the container's
  // order; each value is written by write(writer, value).
  template <typename M, typename Fn>
  JsonWriter& Map(const M& entries, Fn write) {
    std::vector<const typename M::value_type*> sorted;
    for (const auto& entry : entries) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* entry : sorted) {
      Key(entry->first);
      write(*this, entry->second);
    }
    return EndObject();
  }

  // List and Map of records, each written by the WriteJson(JsonWriter&, const Record&) that
  // argument-dependent lookup finds beside the record's type.
  template <typename R>
  JsonWriter& RecordList(const R& records) {
    return List(records, [](JsonWriter& w, const auto& record) { WriteJson(w, record); });
  }
  template <typename M>
  JsonWriter& RecordMap(const M& records) {
    return Map(records, [](JsonWriter& w, const auto& record) { WriteJson(w, record); });
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true while it has no element yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace agent::base

// One list of a record's JSON members serves both directions, so a key is written once and the
// reader and the writer cannot drift apart. A record's list is a generic lambda over a visitor and
// the record:
//
//   constexpr auto kBriefingGroupFields = [](auto& v, auto& r) {
//     v.Field("label", r.Label);
//     v.Field("count", r.Count);
//   };
//   ordered_json ToJson(const BriefingGroup& r) { return fields::Write(r, kBriefingGroupFields); }
//   Status FromJson(const nlohmann::json& j, BriefingGroup* out) {
//     return fields::Read(j, "BriefingGroup", *out, kBriefingGroupFields);
//   }
//
// Each visitor call names the member's form: Field (json::Put / FieldReader::Read; a list of texts
// is written as an array, [] when empty), FieldOmitEmpty (json::PutOmitEmpty, read as a field),
// Record and RecordOmitEmpty (nested records), List (lists of records: an optional one is null when
// never filled, a plain one always an array) and ListOmitEmpty, Value (any JSON value). Reading
// follows FieldReader's rules. KeysOf<R>(list) gives the keys in order, for readers that match them
// without regard to letter case. Included by the sources that code records, never by headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json.h"

namespace pelora::foundation::fields {

class Writer {
 public:
  template <class T>
  void Field(std::string_view key, const T& v) {
    json::Put(j_, key, v);
  }
  void Field(std::string_view key, const std::vector<std::string>& v) {
    json::PutValue(j_, key, nlohmann::ordered_json(v));
  }
  template <class T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    json::PutOmitEmpty(j_, key, v);
  }
  template <class T>
  void Record(std::string_view key, const T& v) {
    json::PutRecord(j_, key, v);
  }
  template <class T>
  void RecordOmitEmpty(std::string_view key, const T& v) {
    json::PutRecordOmitEmpty(j_, key, v);
  }
  template <class T>
  void List(std::string_view key, const T& v) {
    json::PutList(j_, key, v);
  }
  template <class T>
  void List(std::string_view key, const std::vector<T>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const T& item : v) a.push_back(ToJson(item));
    json::PutValue(j_, key, std::move(a));
  }
  template <class T>
  void ListOmitEmpty(std::string_view key, const T& v) {
    json::PutListOmitEmpty(j_, key, v);
  }
  void Value(std::string_view key, const nlohmann::ordered_json& v) { json::PutValue(j_, key, v); }

  nlohmann::ordered_json Take() { return std::move(j_); }

 private:
  nlohmann::ordered_json j_ = nlohmann::ordered_json::object();
};

class Reader {
 public:
  Reader(const nlohmann::json& j, std::string_view record) : f_(j, record) {}

  template <class T>
  void Field(std::string_view key, T& v) {
    f_.Read(key, v);
  }
  template <class T>
  void FieldOmitEmpty(std::string_view key, T& v) {
    f_.Read(key, v);
  }
  template <class T>
  void Record(std::string_view key, T& v) {
    f_.ReadRecord(key, v);
  }
  template <class T>
  void RecordOmitEmpty(std::string_view key, T& v) {
    f_.ReadRecord(key, v);
  }
  template <class T>
  void List(std::string_view key, T& v) {
    f_.ReadList(key, v);
  }
  template <class T>
  void ListOmitEmpty(std::string_view key, T& v) {
    f_.ReadList(key, v);
  }
  void Value(std::string_view key, nlohmann::ordered_json& v) { f_.ReadValue(key, v); }

  Status Finish() { return f_.Finish(); }

 private:
  json::FieldReader f_;
};

// Collects the keys a list names, in order.
class Keys {
 public:
  template <class T> void Field(std::string_view key, T&) { keys_.push_back(key); }
  template <class T> void FieldOmitEmpty(std::string_view key, T&) { keys_.push_back(key); }
  template <class T> void Record(std::string_view key, T&) { keys_.push_back(key); }
  template <class T> void RecordOmitEmpty(std::string_view key, T&) { keys_.push_back(key); }
  template <class T> void List(std::string_view key, T&) { keys_.push_back(key); }
  template <class T> void ListOmitEmpty(std::string_view key, T&) { keys_.push_back(key); }
  void Value(std::string_view key, nlohmann::ordered_json&) { keys_.push_back(key); }

  std::vector<std::string_view> Take() { return std::move(keys_); }

 private:
  std::vector<std::string_view> keys_;
};

template <class R, class Fields>
std::vector<std::string_view> KeysOf(const Fields& fields) {
  R scratch{};
  Keys k;
  fields(k, scratch);
  return k.Take();
}

template <class R, class Fields>
nlohmann::ordered_json Write(const R& r, const Fields& fields) {
  Writer w;
  fields(w, r);
  return w.Take();
}

template <class R, class Fields>
Status Read(const nlohmann::json& j, std::string_view record, R& out, const Fields& fields) {
  Reader rd(j, record);
  fields(rd, out);
  return rd.Finish();
}

}  // namespace pelora::foundation::fields

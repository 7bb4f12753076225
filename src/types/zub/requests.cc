/*
 * Turns request records into JSON text in two passes. The first checks the text members for UTF-8
 * and stops with the name of the first bad one; the second builds the object and serializes it.
 * Members appear in the order they are added, because the JSON object keeps insertion order. A new
 * text member therefore needs a line in both passes.
 */
#include "types/zub/requests.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/text.h"

namespace quillmarsh::types::zub {
namespace {

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, *v);
}

// Collects the first text that is not UTF-8, named by its place in the body.
class Utf8Check {
 public:
  void text(std::string_view field, const std::string& value) {
    // Once a bad field is recorded later ones are ignored, so the order of the checks decides
    // which name is reported.
    if (!bad_ && !util::is_valid_utf8(value)) bad_ = std::string(field);
  }
  void text(std::string_view field, const std::optional<std::string>& value) {
    // An absent value passes, as it puts no text into the body.
    if (value) text(field, *value);
  }
  Result<void> result() const {
    if (bad_) return Error::invalid_argument().format("{} is not valid UTF-8", *bad_);
    return ok();
  }

 private:
  std::optional<std::string> bad_;
};

}  // namespace

Result<std::string> CreateSessionRequest::to_json() const {
  Utf8Check check;
  check.text("warehouse_id", warehouse_id);
  check.text("catalog", catalog);
  check.text("schema", schema);
  for (const auto& [k, v] : session_confs) {
    check.text("session_confs key", k);
    // The key is checked before its value, so a bad key is reported under its own name and not
    // inside this one.
    check.text(fmt::format("session_confs[{}]", util::quote(k)), v);
  }
  // Must stay ahead of the building below, so that no body is made from refused text.
  KERNEL_TRY(check.result());

  boost::json::object o;
  o.emplace("warehouse_id", warehouse_id);
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  if (!session_confs.empty()) {
    boost::json::object confs;
    // The map is sorted by key, so equal settings give the same text whatever order they were
    // added in.
    for (const auto& [k, v] : session_confs) confs.emplace(k, v);
    o.emplace("session_confs", std::move(confs));
  }
  return boost::json::serialize(o);
}

Result<std::string> ExecuteStatementRequest::to_json() const {
  Utf8Check check;
  check.text("warehouse_id", warehouse_id);
  check.text("statement", statement);
  check.text("session_id", session_id);
  check.text("catalog", catalog);
  check.text("schema", schema);
  check.text("disposition", disposition);
  check.text("format", format);
  check.text("wait_timeout", wait_timeout);
  check.text("on_wait_timeout", on_wait_timeout);
  check.text("result_compression", result_compression);
  for (size_t i = 0; i < parameters.size(); ++i) {
    // The index in the name counts from 0, unlike the ordinal: the first parameter is
    // parameters[0].
    check.text(fmt::format("parameters[{}].name", i), parameters[i].name);
    check.text(fmt::format("parameters[{}].type", i), parameters[i].type);
    check.text(fmt::format("parameters[{}].value", i), parameters[i].value);
  }
  for (size_t i = 0; i < query_tags.size(); ++i) {
    check.text(fmt::format("query_tags[{}].key", i), query_tags[i].key);
    check.text(fmt::format("query_tags[{}].value", i), query_tags[i].value);
  }
  KERNEL_TRY(check.result());

  boost::json::object o;
  o.emplace("warehouse_id", warehouse_id);
  o.emplace("statement", statement);
  put_optional(o, "session_id", session_id);
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  o.emplace("disposition", disposition);
  o.emplace("format", format);
  put_optional(o, "wait_timeout", wait_timeout);
  put_optional(o, "on_wait_timeout", on_wait_timeout);
  // Tests presence and not the value, so a limit of 0 is still sent.
  if (row_limit) o.emplace("row_limit", *row_limit);
  put_optional(o, "result_compression", result_compression);
  if (!parameters.empty()) {
    boost::json::array list;
    list.reserve(parameters.size());
    for (const StatementParameter& p : parameters) {
      boost::json::object item;
      put_optional(item, "name", p.name);
      if (p.ordinal) item.emplace("ordinal", *p.ordinal);
      item.emplace("type", p.type);
      // An absent value must be told apart from an empty text: the first is written as null, the
      // second as "".
      if (p.value) {
        item.emplace("value", *p.value);
      } else {
        item.emplace("value", nullptr);
      }
      list.emplace_back(std::move(item));
    }
    o.emplace("parameters", std::move(list));
  }
  if (!query_tags.empty()) {
    boost::json::array list;
    list.reserve(query_tags.size());
    for (const QueryTag& t : query_tags) {
      boost::json::object item;
      item.emplace("key", t.key);
      // Unlike a parameter's value, an absent tag value leaves the member out.
      put_optional(item, "value", t.value);
      list.emplace_back(std::move(item));
    }
    o.emplace("query_tags", std::move(list));
  }
  return boost::json::serialize(o);
}

}  // namespace quillmarsh::types::zub

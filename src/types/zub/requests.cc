#include "types/zub/requests.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quillmarsh::types::zub {
namespace {

namespace json = boost::json;

void put_optional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, *v);
}

}  // namespace

std::string CreateSessionRequest::to_json() const {
  json::object o;
  o.emplace("warehouse_id", warehouse_id);
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  if (!session_confs.empty()) {
    json::object confs;
    for (const auto& [k, v] : session_confs) confs.emplace(k, v);
    o.emplace("session_confs", std::move(confs));
  }
  return json::serialize(o);
}

std::string ExecuteStatementRequest::to_json() const {
  json::object o;
  o.emplace("warehouse_id", warehouse_id);
  o.emplace("statement", statement);
  put_optional(o, "session_id", session_id);
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  o.emplace("disposition", disposition);
  o.emplace("format", format);
  put_optional(o, "wait_timeout", wait_timeout);
  put_optional(o, "on_wait_timeout", on_wait_timeout);
  if (row_limit) o.emplace("row_limit", *row_limit);
  put_optional(o, "result_compression", result_compression);
  if (!parameters.empty()) {
    json::array list;
    list.reserve(parameters.size());
    for (const StatementParameter& p : parameters) {
      json::object item;
      put_optional(item, "name", p.name);
      if (p.ordinal) item.emplace("ordinal", *p.ordinal);
      item.emplace("type", p.type);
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
    json::array list;
    list.reserve(query_tags.size());
    for (const QueryTag& t : query_tags) {
      json::object item;
      item.emplace("key", t.key);
      put_optional(item, "value", t.value);
      list.emplace_back(std::move(item));
    }
    o.emplace("query_tags", std::move(list));
  }
  return json::serialize(o);
}

}  // namespace quillmarsh::types::zub

/*
 * Reduces a type text to its bare upper-case name and finds that name in a fixed table by a linear
 * scan.
 */
#include "metadata/type_mapping/xdbc.h"

#include <string>
#include <utility>

#include "util/text.h"
#include "util/unicode_case.h"

namespace quillmarsh::metadata::type_mapping {
namespace {

constexpr int16_t kOther = 1111;

// Names are upper case because the text is upper-cased before the comparison; a lower-case entry
// would never match.
constexpr std::pair<std::string_view, int16_t> kCodes[] = {
    {"INT", 4},     {"INTEGER", 4},    {"TINYINT", -6},       {"BYTE", -6},          {"SMALLINT", 5},
    {"SHORT", 5},   {"BIGINT", -5},    {"LONG", -5},          {"BOOLEAN", 16},       {"BOOL", 16},
    {"FLOAT", 6},   {"REAL", 6},       {"DOUBLE", 8},         {"DECIMAL", 3},        {"DEC", 3},
    {"NUMERIC", 3}, {"CHAR", 1},       {"STRING", 12},        {"VARCHAR", 12},       {"TEXT", 12},
    {"VOID", 12},   {"NULL", 12},      {"INTERVAL", 12},      {"BINARY", -2},        {"VARBINARY", -2},
    {"DATE", 91},   {"TIMESTAMP", 93}, {"TIMESTAMP_NTZ", 93}, {"TIMESTAMP_LTZ", 93}, {"ARRAY", 2003},
    {"MAP", 2000},  {"STRUCT", 2002},
};

}  // namespace

int16_t quillmarsh_type_to_xdbc(std::string_view type_name) {
  const std::string upper = util::upper_utf8(type_name);
  // base is a view into upper, which must stay alive and unchanged until the lookup ends.
  std::string_view base = upper;
  base = base.substr(0, base.find_first_of("(<"));
  // Trimming after the cut lets "ARRAY <INT>" reach "ARRAY" and give 2003.
  base = util::trim_unicode(base);
  for (const auto& [name, code] : kCodes) {
    if (base == name) return code;
  }
  return kOther;
}

}  // namespace quillmarsh::metadata::type_mapping

/*
 * Runs type texts through quillmarsh_type_to_xdbc and compares the numeric codes. The rows show
 * that case and outer blanks are ignored and that a "(" or "<" ends the name, so parameters and
 * element types do not affect the code.
 */
#include "metadata/type_mapping/xdbc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmarsh::metadata::type_mapping {
namespace {

// The name must match as a whole: "double" gives 8, but "DOUBLE PRECISION" gives 1111, the code
// expected here for names that are not recognised. Plain INTERVAL gives 12, while the forms with
// units give 1111. VOID and null give 12, not 1111.
TEST(XdbcTypeCodes, Names) {
  const std::vector<std::pair<std::string, int16_t>> cases = {
      {"decimal(10,2)", 3},
      {"DECIMAL (10, 2)", 3},
      {"DEC", 3},
      {"numeric", 3},
      {"ARRAY<STRUCT<a:INT>>", 2003},
      {"MAP<STRING,INT>", 2000},
      {"STRUCT<a:INT,b:STRING>", 2002},
      {"VARCHAR(255)", 12},
      {"CHAR(10)", 1},
      {"timestamp_ntz", 93},
      {"TIMESTAMP_LTZ", 93},
      {"TIMESTAMP", 93},
      {"INTERVAL", 12},
      {"INTERVAL YEAR TO MONTH", 1111},
      {"INTERVAL DAY TO SECOND", 1111},
      {"  int  ", 4},
      {"\t\n\v\f\rint\r", 4},
      {"Bigint", -5},
      {"long", -5},
      {"VOID", 12},
      {"null", 12},
      {"GEOGRAPHY(4326)", 1111},
      {"GEOMETRY", 1111},
      {"VARIANT", 1111},
      {"DOUBLE PRECISION", 1111},
      {"BIG INT", 1111},
      {"", 1111},
      {"(", 1111},
      {"<INT>", 1111},
      {"tinyint", -6},
      {"byte", -6},
      {"short", 5},
      {"SMALLINT", 5},
      {"boolean", 16},
      {"bool", 16},
      {"float", 6},
      {"real", 6},
      {"double", 8},
      {"string", 12},
      {"text", 12},
      {"binary", -2},
      {"varbinary", -2},
      {"date", 91},
      {"integer", 4},
      // Full Unicode mapping: dotless i upper-cases to I; NBSP (U+00A0) and
      // U+3000 are white space.
      {"\xC4\xB1nt", 4},
      {"\xC2\xA0"
       "date\xE3\x80\x80",
       91},
      {"STRING\xC2\xA0X", 1111},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(quillmarsh_type_to_xdbc(text), code) << text;
}

}  // namespace
}  // namespace quillmarsh::metadata::type_mapping

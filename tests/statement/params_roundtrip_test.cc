// Parameter values of every wire type bound positionally and by name, run
// through duckdb on the service and read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <arrow/api.h>

#include "statement/statement.h"
#include "statement_fixture.h"

namespace quillmarsh::testing {
namespace {

using T = statement::params::TypedValue;
using statement::params::CivilDateTime;
using namespace std::chrono;

int64_t days_of(int y, unsigned m, unsigned d) {
  return sys_days{year_month_day{year{y}, month{m}, day{d}}}.time_since_epoch().count();
}
// Takes microseconds, unlike a nanosecond count, because the timestamp columns read back here are
// timestamp[us]: 123456 becomes 123456000 ns.
CivilDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t micros) {
  return {days_of(y, mo, d), ((h * 60LL + mi) * 60 + s) * 1'000'000'000LL + micros * 1000};
}

class ParamsRoundTrip : public StatementTest {};

TEST_F(ParamsRoundTrip, EveryWireTypeThroughTheEngine) {
  struct Case {
    T value;
    // The type of the column the engine returns, which shows the wire type that was bound: a UInt8
    // comes back as int16, and a null as a string column.
    std::string arrow_type;
    std::string text;  // the scalar as Arrow prints it
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The limits of each integer type, the widest decimals at scale 0 and 38, and dates before 1970
  // and past year 9999. The decimal 12.345 declared as (10,2) returns as decimal128(5, 3), since
  // its third fraction digit widens the type before binding.
  const Case cases[] = {
      {T::Null{}, "string", "null"},
      {T::Boolean{false}, "bool", "false"},
      {T::Int8{-128}, "int8", "-128"},
      {T::Int16{32767}, "int16", "32767"},
      {T::Int32{-2147483647 - 1}, "int32", "-2147483648"},
      {T::Int64{std::numeric_limits<int64_t>::max()}, "int64", "9223372036854775807"},
      {T::UInt8{255}, "int16", "255"},
      {T::UInt16{65535}, "int32", "65535"},
      {T::UInt32{4294967295u}, "int64", "4294967295"},
      {T::Float{1.5f}, "float", "1.5"},
      {T::Double{0.1}, "double", "0.1"},
      {T::Double{std::nan("")}, "double", "nan"},
      {T::Double{inf}, "double", "inf"},
      {T::Double{-inf}, "double", "-inf"},
      {T::Double{-0.0}, "double", "-0"},
      {T::String{""}, "string", ""},
      {T::String{"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89 'quoted' \\"}, "string",
       "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89 'quoted' \\"},
      {T::Decimal{"99999999999999999999999999999999999999", 38, 0}, "decimal128(38, 0)",
       "99999999999999999999999999999999999999"},
      {T::Decimal{"-0.99999999999999999999999999999999999999", 38, 38}, "decimal128(38, 38)",
       "-0.99999999999999999999999999999999999999"},
      {T::Decimal{"12.345", 10, 2}, "decimal128(5, 3)", "12.345"},
      {T::Date{days_of(1, 1, 1)}, "date32[day]", "0001-01-01"},
      {T::Date{days_of(1969, 12, 31)}, "date32[day]", "1969-12-31"},
      {T::Date{days_of(12345, 6, 7)}, "date32[day]", "12345-06-07"},
      {T::Timestamp{at(1900, 2, 28, 23, 59, 59, 123456)}, "timestamp[us]", "1900-02-28 23:59:59.123456"},
      {T::TimestampNtz{at(9999, 12, 31, 0, 0, 0, 1)}, "timestamp[us]", "9999-12-31 00:00:00.000001"},
      {T::TimestampLtz{at(2024, 1, 2, 3, 4, 5, 0)}, "timestamp[us, tz=Etc/UTC]", "2024-01-02 03:04:05.000000Z"},
      {T::Interval{"1 day"}, "string", "1 day"},
  };
  // One statement serves every case, so this also covers rebinding: a value left over from an
  // earlier round would show up in a later one.
  auto stmt = s().statement();
  for (const Case& c : cases) {
    for (bool named : {false, true}) {
      // Has to precede the binding, because set_sql discards the parameters already bound. That
      // also removes the positional value before the named round begins.
      stmt->spec().set_sql(named ? "SELECT :v AS v" : "SELECT ? AS v");
      // Only the chosen branch runs, so each execution has either one positional or one named
      // parameter, never both.
      ASSERT_TRUE(named ? stmt->spec().param_named("v", c.value) : stmt->spec().param(1, c.value));
      auto executed = run(stmt->execute());
      ASSERT_TRUE(executed) << c.text << ": " << executed.error();
      auto batches = drain((*executed)->stream());
      ASSERT_TRUE(batches) << batches.error();
      // Exactly one row also means there is at least one batch, which the indexing below needs.
      ASSERT_EQ(total_rows(*batches), 1) << c.text;
      const auto& column = (*batches)[0]->column(0);
      EXPECT_EQ(column->type()->ToString(), c.arrow_type) << c.text;
      auto scalar = column->GetScalar(0);
      ASSERT_TRUE(scalar.ok());
      // Compared as text because values would not do: NaN is unequal to itself, and -0 equals 0
      // although the sign must survive the trip.
      EXPECT_EQ((*scalar)->ToString(), c.text) << c.arrow_type;
    }
  }
}

}  // namespace
}  // namespace quillmarsh::testing

// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)",
// with "t"/"z" and a blank separator also accepted. The offset is required.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::types::tarnwick {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant in UTC, or why the text is not one: "premature end of input",
// "input contains invalid characters", "trailing input" or "input is out of
// range" (also for instants a 64-bit nanosecond count cannot hold, roughly
// outside the years 1678 to 2261). Fractions beyond nanoseconds are cut.
std::variant<UtcTime, std::string_view> parse_rfc3339(std::string_view text) noexcept;

}  // namespace quillmarsh::types::tarnwick

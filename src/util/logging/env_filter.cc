/*
 * Turns comma-separated directives into a filter that answers, per event, whether its level passes
 * for its target. parse() does the costly work once: it orders the directives by target length and
 * records the lowest threshold, so enabled() can refuse early and otherwise stop at the first
 * match. default_env_filter() feeds parse() from the environment and falls back to a fixed
 * directive.
 */
#include "util/logging/env_filter.h"

#include <algorithm>
#include <cstdlib>

#include "util/text.h"

namespace quillmarsh::util::logging {
namespace {

constexpr uint8_t kOff = detail::kLevelOff;

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The index found is the level's number, so the names must keep the order of Level; "off" gives 5,
// which no level reaches.
std::optional<uint8_t> parse_level(std::string_view s) noexcept {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  static_assert(std::size(kNames) == kOff + 1, "one name per level, then off");
  for (uint8_t i = 0; i < std::size(kNames); ++i) {
    if (util::iequals_ascii(s, kNames[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) noexcept {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    return is_ascii_space(c) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
  });
}

// "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view prefix, std::string_view target) noexcept {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<EnvFilter> EnvFilter::parse(std::string_view directives) {
  EnvFilter f;
  bool any = false;
  std::optional<uint8_t> bare;
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view item = util::trim_ascii(directives.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        // The last bare level wins: "info,error" leaves 4.
        bare = *level;
      } else {
        const std::string_view target = util::trim_ascii(item.substr(0, eq));
        auto level = parse_level(util::trim_ascii(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) {
          same->min_level = *level;
        } else {
          f.directives_.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Blank items alone, as in " , ", count as no filter.
  if (!any) return std::nullopt;
  f.default_min_ = bare.value_or(kOff);
  // "info,a=warn,a::b=trace" is ordered a::b, then a: a trace event under a::b::c passes, while an
  // info event under a::x is refused.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.most_verbose_ = f.default_min_;
  for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.min_level);
  return f;
}

bool EnvFilter::enabled(klog::Level level, std::string_view target) const noexcept {
  const auto lv = static_cast<uint8_t>(level);
  if (lv < most_verbose_) return false;  // the usual fate of a debug event
  for (const auto& d : directives_) {
    // The first match decides even when it refuses; a shorter target or the bare level is not
    // consulted.
    if (covers(d.target, target)) return lv >= d.min_level;
  }
  return lv >= default_min_;
}

EnvFilter default_env_filter() {
  if (const char* env = std::getenv("QUILLMARSH_LOG")) {
    if (auto parsed = EnvFilter::parse(env)) return *std::move(parsed);
  }
  // The dereference relies on this fixed text being one well-formed directive, so parse() returns
  // a value.
  return *EnvFilter::parse(std::string(klog::kTarget) + "=warn");
}

}  // namespace quillmarsh::util::logging

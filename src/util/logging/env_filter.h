// The filter of the library's log subscriber: directives by target and
// level, read from a text such as QUILLMARSH_LOG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging/klog.h"

namespace quillmarsh::util::logging {

// Comma-separated directives, each a level ("debug") or a target and a level
// ("quillmarsh::sql::kernel=debug"). Levels are trace, debug, info, warn,
// error and off, in any letter case. A target directive applies to that
// target and to every target below it ("a::b" covers "a::b::c", not "a::bc");
// the longest matching target wins, then a bare level, else nothing passes.
// Immutable once built.
class EnvFilter final : public klog::Filter {
 public:
  // None when any directive is malformed or there is none at all.
  static std::optional<EnvFilter> parse(std::string_view directives);

  bool enabled(klog::Level level, std::string_view target) const noexcept override;
  uint8_t least_level() const noexcept override { return most_verbose_; }

 private:
  struct Directive {
    std::string target;
    uint8_t min_level;  // the least severe level that passes; 5 means off
  };

  std::vector<Directive> directives_;  // longest target first
  uint8_t default_min_ = 5;
  uint8_t most_verbose_ = 5;  // lowest min_level of all, for a quick refusal
};

// The filter used when none is given: QUILLMARSH_LOG when it is set and
// parses, otherwise "quillmarsh::sql::kernel=warn".
EnvFilter default_env_filter();

}  // namespace quillmarsh::util::logging

#include "config/result_config.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::config {
namespace {

TEST(ClientConfKeyTest, ParseIgnoresAsciiCaseOnly) {
  for (const ClientConfKey key : kClientConfKeys) {
    const std::string text(client_conf_key_text(key));
    EXPECT_EQ(parse_client_conf_key(text), key);
    std::string upper = text;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(parse_client_conf_key(upper), key);
    EXPECT_EQ(parse_client_conf_key(" " + text), std::nullopt);
    EXPECT_EQ(parse_client_conf_key(text + " "), std::nullopt);
  }
  EXPECT_EQ(parse_client_conf_key("Tarnwick_Enabled"), ClientConfKey::TarnwickEnabled);
  EXPECT_EQ(parse_client_conf_key(""), std::nullopt);
  // Only ASCII letters fold: KELVIN SIGN is not "k".
  EXPECT_EQ(parse_client_conf_key("inline_max_chun\xE2\x84\xAAs_in_memory"), std::nullopt);
}

TEST(ResultConfigTest, Defaults) {
  const ResultConfig c;
  EXPECT_TRUE(c.tarnwick_enabled);
  EXPECT_EQ(c.tarnwick_link_prefetch_window, 10u);
  EXPECT_EQ(c.tarnwick_max_chunks_in_memory, 16u);
  EXPECT_EQ(c.inline_max_chunks_in_memory, 4u);
  EXPECT_FALSE(c.complex_types_as_json);
  EXPECT_FALSE(c.intervals_as_string);
  EXPECT_EQ(c.debug_string(),
            "ResultConfig { tarnwick_enabled: true, tarnwick_link_prefetch_window: 10, "
            "tarnwick_max_chunks_in_memory: 16, inline_max_chunks_in_memory: 4, complex_types_as_json: false, "
            "intervals_as_string: false }");
}

TEST(ResultConfigTest, AcceptedValues) {
  struct Case {
    const char* key;
    const char* value;
    ResultConfig expected;
  };
  auto with = [](auto change) {
    ResultConfig c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"TARNWICK_ENABLED", "  False\t", with([](ResultConfig& c) { c.tarnwick_enabled = false; })},
      {"tarnwick_enabled", "\xE3\x80\x80TRUE\xC2\xA0", ResultConfig{}},
      {"complex_types_as_json", "true", with([](ResultConfig& c) { c.complex_types_as_json = true; })},
      {"Intervals_As_String", "tRuE", with([](ResultConfig& c) { c.intervals_as_string = true; })},
      {"tarnwick_link_prefetch_window", "1", with([](ResultConfig& c) { c.tarnwick_link_prefetch_window = 1; })},
      {"tarnwick_max_chunks_in_memory", "+8", with([](ResultConfig& c) { c.tarnwick_max_chunks_in_memory = 8; })},
      {"tarnwick_max_chunks_in_memory", " 256 ", with([](ResultConfig& c) { c.tarnwick_max_chunks_in_memory = 256; })},
      {"inline_max_chunks_in_memory", "100000", with([](ResultConfig& c) { c.inline_max_chunks_in_memory = 100000; })},
      {"inline_max_chunks_in_memory", "18446744073709551615",
       with([](ResultConfig& c) { c.inline_max_chunks_in_memory = UINT64_MAX; })},
  };
  for (const auto& c : cases) {
    ResultConfig config;
    ASSERT_TRUE(config.apply_client_conf(c.key, c.value).has_value()) << c.key << "=" << c.value;
    EXPECT_EQ(config.debug_string(), c.expected.debug_string()) << c.key << "=" << c.value;
  }
}

TEST(ResultConfigTest, RefusedValuesLeaveTheRecordUnchanged) {
  struct Case {
    const char* key;
    std::string value;
    std::string message;
  };
  const std::string known = R"(["tarnwick_enabled", "tarnwick_link_prefetch_window", "tarnwick_max_chunks_in_memory", )"
                            R"("inline_max_chunks_in_memory", "complex_types_as_json", "intervals_as_string"])";
  const std::string tail = ". (Server session confs like ANSI_MODE / TIMEZONE go through session_conf, not here.)";
  const Case cases[] = {
      {"TARNWICK_ENABLED", "yes", R"(client conf 'tarnwick_enabled' expects "true" or "false", got "yes")"},
      {"complex_types_as_json", " 1 ", R"(client conf 'complex_types_as_json' expects "true" or "false", got " 1 ")"},
      {"intervals_as_string", "", R"(client conf 'intervals_as_string' expects "true" or "false", got "")"},
      {"tarnwick_max_chunks_in_memory", "0",
       R"(client conf 'tarnwick_max_chunks_in_memory' expects a positive integer, got "0")"},
      {"TARNWICK_LINK_PREFETCH_WINDOW", "-1",
       R"(client conf 'tarnwick_link_prefetch_window' expects a positive integer, got "-1")"},
      {"inline_max_chunks_in_memory", "+",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "+")"},
      {"inline_max_chunks_in_memory", "",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "")"},
      {"inline_max_chunks_in_memory", "18446744073709551616",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "18446744073709551616")"},
      {"inline_max_chunks_in_memory", "1e3",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "1e3")"},
      {"inline_max_chunks_in_memory", "++2",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "++2")"},
      {"inline_max_chunks_in_memory", std::string("4\0", 2),
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "4\u{0}")"},
      {"inline_max_chunks_in_memory", "\"8\"\n",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "\"8\"\n")"},
      {" tarnwick_enabled", "true",
       R"(unknown client conf key " tarnwick_enabled"; recognised client-side result knobs are )" + known + tail},
      {"ANSI_MODE", "true",
       R"(unknown client conf key "ANSI_MODE"; recognised client-side result knobs are )" + known + tail},
      {"a\"b\\c\td", "1",
       R"(unknown client conf key "a\"b\\c\td"; recognised client-side result knobs are )" + known + tail},
  };
  for (const auto& c : cases) {
    ResultConfig config;
    config.tarnwick_enabled = false;  // a non-default earlier value must survive
    config.inline_max_chunks_in_memory = 7;
    const std::string before = config.debug_string();
    auto r = config.apply_client_conf(c.key, c.value);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(config.debug_string(), before);
  }
}

TEST(ResultConfigTest, LargeChunkWindowIsClampedWithAWarning) {
  quillmarsh::testing::LogCapture cap;
  ResultConfig config;
  ASSERT_TRUE(config.apply_client_conf("tarnwick_max_chunks_in_memory", "1000").has_value());
  EXPECT_EQ(config.tarnwick_max_chunks_in_memory, 256u);
  const auto events = cap.matching("clamping tarnwick_max_chunks_in_memory");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, klog::Level::Warn);
  EXPECT_EQ(events[0].target, "quillmarsh::sql::kernel");
  EXPECT_EQ(events[0].message,
            "clamping tarnwick_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)");
  ASSERT_NE(events[0].field("requested"), nullptr);
  EXPECT_EQ(*events[0].field("requested"), "1000");
  ASSERT_NE(events[0].field("ceiling"), nullptr);
  EXPECT_EQ(*events[0].field("ceiling"), "256");

  // At the ceiling nothing is logged; the other integer settings are unbounded.
  cap.clear();
  ASSERT_TRUE(config.apply_client_conf("tarnwick_max_chunks_in_memory", "256").has_value());
  ASSERT_TRUE(config.apply_client_conf("tarnwick_link_prefetch_window", "100000").has_value());
  EXPECT_EQ(config.tarnwick_link_prefetch_window, 100000u);
  EXPECT_TRUE(cap.events().empty());
}

}  // namespace
}  // namespace quillmarsh::config

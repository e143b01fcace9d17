#include "config/settings.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/record/decode.h"
#include "lib/record/yaml.h"

namespace {

// The optional retry section: absent, it keeps the default budget; a budget of 0 turns the
// retries off; values past either end are read as that end, so no setting can hold a
// partition for hours.
TEST(RetrySection, DefaultsAndBounds) {
  struct Case {
    const char* name;
    std::string yaml;
    int64_t budget;
  };
  const Case cases[] = {
      {"no section", "port: 1\n", 60},
      {"empty section", "retry: {}\n", 60},
      {"off", "retry:\n  budget_seconds: 0\n", 0},
      {"five seconds", "retry:\n  budget_seconds: 5\n", 5},
      {"negative", "retry:\n  budget_seconds: -3\n", 0},
      {"a day", "retry:\n  budget_seconds: 86400\n", config::kMaxRetryBudgetSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = record::ParseYAML(c.yaml);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    config::EntityServer server;
    ASSERT_FALSE(record::Decode(*tree, server, {.tag = "yaml"}));
    config::Settings settings;
    settings.SetServer(server);
    EXPECT_EQ(settings.Take().GetRetry().BudgetSeconds, c.budget);
  }
}

// The retry section's max age: absent, the default of an hour; 0 gives up at the budget;
// values past either end are read as that end; a value that is no number is refused with the
// key named, so a change carrying it is not applied.
TEST(RetrySection, MaxAgeDefaultsBoundsAndErrors) {
  struct Case {
    const char* name;
    std::string yaml;
    int64_t maxAge;  // -1: refused
  };
  const Case cases[] = {
      {"no section", "port: 1\n", 3600},
      {"only the budget", "retry:\n  budget_seconds: 5\n", 3600},
      {"off", "retry:\n  max_age_seconds: 0\n", 0},
      {"ten minutes", "retry:\n  max_age_seconds: 600\n", 600},
      {"negative", "retry:\n  max_age_seconds: -1\n", 0},
      {"a week", "retry:\n  max_age_seconds: 604800\n", config::kMaxRetryMaxAgeSeconds},
      {"not a number", "retry:\n  max_age_seconds: an hour\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = record::ParseYAML(c.yaml);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    config::EntityServer server;
    const record::Error err = record::Decode(*tree, server, {.tag = "yaml"});
    if (c.maxAge < 0) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find("max_age_seconds"), std::string::npos) << err.text();
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    config::Settings settings;
    settings.SetServer(server);
    EXPECT_EQ(settings.Take().GetRetry().MaxAgeSeconds, c.maxAge);
  }
}

}  // namespace

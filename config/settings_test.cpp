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

}  // namespace

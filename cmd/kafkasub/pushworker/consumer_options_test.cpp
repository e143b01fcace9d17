// The consumer's timings from the environment: their bounds (a stop grace can only be
// shortened, never made longer than the unit's stop limit allows) and how they reach the
// consumer's options.
#include "cmd/kafkasub/pushworker/consumer_options.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using namespace std::chrono_literals;

// Sets the variable for the test's scope (unset: null), and puts back what was there.
class EnvVar {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer getenv returned.
  EnvVar(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // An empty old_ means the variable was absent, so it is removed again; setting it to an empty
  // string would leave a different environment behind.
  ~EnvVar() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ConsumerOptionsTest, TimingsWithinTheirBoundsOnly) {
  const std::string grace(entry::kStopGraceEnv), session(entry::kSessionTimeoutEnv);
  struct Case {
    const char* grace;
    const char* session;
    // Empty: accepted; else a part of the error.
    std::string error;
    // Rows that leave this out expect the default of 45 s, so the row with two empty strings shows
    // that an empty variable counts as unset. Rows with an error leave the loop body before the
    // comparison.
    std::chrono::milliseconds wantGrace = entry::kStopGrace;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"2000", nullptr, "", 2000ms},
      {"100", "6000", "", 100ms},
      {"45000", nullptr, "", 45000ms},
      {"45001", nullptr, "PUSHWORKER_STOP_GRACE_MS must be milliseconds from 100 to 45000"},
      {"99", nullptr, "PUSHWORKER_STOP_GRACE_MS must be milliseconds from 100 to 45000"},
      {"2s", nullptr, "not \"2s\""},
      {"-5", nullptr, "PUSHWORKER_STOP_GRACE_MS"},
      {nullptr, "999", "PUSHWORKER_KAFKA_SESSION_TIMEOUT_MS must be milliseconds from 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grace ? c.grace : "(unset)") + " / " +
                 (c.session ? c.session : "(unset)"));
    // Both variables live for one round of the loop, so a null case runs without them even when
    // the test's own environment sets them.
    EnvVar g(grace, c.grace), s(session, c.session);
    const auto got = entry::ReadTimings();
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT: an accepted value must end the test before the next line reads
      // its error.
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->stopGrace, c.wantGrace);
  }
}

TEST(ConsumerOptionsTest, TheSettingsAndTimingsReachTheConsumer) {
  config::KafkaConfig settings;
  settings.Brokers = {"127.0.0.1:9092"};
  settings.GroupID = "g";
  settings.TopicGetui = "getui";
  settings.Concurrency = 4;
  entry::Timings timings;
  // Only the grace is set here; sessionTimeout stays empty, which is why the first round expects
  // the 30 s default and a tenth of it, 3 s, as the heartbeat.
  timings.stopGrace = 2s;
  kafka::Options options = entry::ConsumerOptions(settings, timings);
  EXPECT_EQ(options.GroupID, "g");
  EXPECT_EQ(options.Topic, "getui");
  EXPECT_EQ(options.Concurrency, 4);
  EXPECT_EQ(options.StopGrace, 2s);
  EXPECT_EQ(options.SessionTimeout, 30s) << "the client's own without a setting";
  EXPECT_EQ(options.HeartbeatInterval, 3s);

  timings.sessionTimeout = 6s;
  // The options are built anew, since a change to timings does not touch the ones made before.
  // 6000 ms divided by 10 gives the 600 ms heartbeat.
  options = entry::ConsumerOptions(settings, timings);
  EXPECT_EQ(options.SessionTimeout, 6s);
  EXPECT_EQ(options.HeartbeatInterval, 600ms) << "a tenth of the session";
}

}  // namespace

// Where integration tests find the services that scripts/test starts on loopback.
//
// Each service's address and credentials come from environment variables (listed below).
// A test that needs a service calls the matching Require* function: when a variable is unset or
// empty it records a GoogleTest failure naming the variable and returns nothing, so the test
// stops with ASSERT_TRUE(...) and never passes or skips silently without its server.
//
//   PW_TEST_MYSQL_HOST, PW_TEST_MYSQL_PORT        MariaDB over TCP (127.0.0.1, a free port)
//   PW_TEST_MYSQL_USER, PW_TEST_MYSQL_PASSWORD    an account with every right on PW_TEST_MYSQL_DB
//   PW_TEST_MYSQL_DB                              and on any database named PW_TEST_MYSQL_DB_*
//   PW_TEST_REDIS_ADDR                            Redis "host:port"
//   PW_TEST_REDIS_PASSWORD                        its requirepass
//   PW_TEST_KAFKA_BROKERS                         shared Kafka cluster, "host:port,host:port,..."
//   PW_TEST_KAFKA_CONTROL                         the shared cluster's control FIFO (for people
//                                                 and scripts; a test that takes brokers down
//                                                 starts its own KafkaCluster instead, since
//                                                 tests run in parallel)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testenv {

// The value of `name`; records a failure naming it and returns nothing when it is unset or empty.
std::optional<std::string> RequireEnv(const char* name);

struct MySql {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string db;
};
std::optional<MySql> RequireMySql();

struct Redis {
  std::string addr;  // "host:port"
  std::string host;
  int port = 0;
  std::string password;
};
std::optional<Redis> RequireRedis();

// The shared cluster's bootstrap list.
std::optional<std::string> RequireKafkaBrokers();
// A bootstrap list "a:1,b:2" as its entries, for clients that take them one by one.
std::vector<std::string> SplitBrokers(const std::string& brokers);

// A name no other test run against the same long-lived servers has used: for topics, consumer
// groups, Redis keys and the like. `prefix` + "_" + process id + "_" + a counter + time.
std::string UniqueName(const std::string& prefix);

}  // namespace testenv

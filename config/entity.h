// The worker's server settings: one record, EntityServer, with its sections, filled from the
// configuration service's YAML namespace (keys under the tag "yaml"). Other packages read
// them through the section getters, each a copy of one section: those of a request's
// Snapshot (config/settings.h), or the ones below, of the process's current version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/record/field.h"

namespace config {

struct EntityLog {
  std::string Dir;
  std::string File;
  int64_t Level = 0;
  bool SaveFile = false;

  static constexpr auto kFields = std::tuple{
      record::Field{"Dir", &EntityLog::Dir, {.yaml = "dir"}},
      record::Field{"File", &EntityLog::File, {.yaml = "file"}},
      record::Field{"Level", &EntityLog::Level, {.yaml = "level"}},
      record::Field{"SaveFile", &EntityLog::SaveFile, {.yaml = "savefile"}},
  };
  friend bool operator==(const EntityLog&, const EntityLog&) = default;
};

struct EntityMysql {
  std::string Host;
  std::string DBName;
  std::string User;
  std::string Password;
  int64_t MaxIdleConnection = 0;
  int64_t MaxConnection = 0;

  static constexpr auto kFields = std::tuple{
      record::Field{"Host", &EntityMysql::Host, {.yaml = "host", .json = "host"}},
      record::Field{"DBName", &EntityMysql::DBName, {.yaml = "database", .json = "database"}},
      record::Field{"User", &EntityMysql::User, {.yaml = "username"}},
      record::Field{"Password", &EntityMysql::Password, {.yaml = "password", .secret = true}},
      record::Field{"MaxIdleConnection",
                    &EntityMysql::MaxIdleConnection,
                    {.yaml = "max_idle", .json = "max_idle_connection"}},
      record::Field{"MaxConnection",
                    &EntityMysql::MaxConnection,
                    {.yaml = "max_conncetion", .json = "max_connection"}},
  };
  friend bool operator==(const EntityMysql&, const EntityMysql&) = default;
};

struct EntityRedis {
  std::string Addr;
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  int64_t PoolTimeout = 0;

  static constexpr auto kFields = std::tuple{
      record::Field{"Addr", &EntityRedis::Addr, {.yaml = "addr", .json = "addr"}},
      record::Field{"Password", &EntityRedis::Password, {.yaml = "password", .secret = true}},
      record::Field{"DB", &EntityRedis::DB, {.yaml = "db", .json = "db"}},
      record::Field{"PoolSize", &EntityRedis::PoolSize, {.yaml = "pool_size", .json = "pool_size"}},
      record::Field{"PoolTimeout",
                    &EntityRedis::PoolTimeout,
                    {.yaml = "pool_timeout", .json = "pool_timeout"}},
  };
  friend bool operator==(const EntityRedis&, const EntityRedis&) = default;
};

struct EntityBrand {
  int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  int64_t Userfrom = 0;
  std::string GsDomain;
  std::string FishDomain;

  static constexpr auto kFields = std::tuple{
      record::Field{"ID", &EntityBrand::ID, {.yaml = "id"}},
      record::Field{"Tag", &EntityBrand::Tag, {.yaml = "tag"}},
      record::Field{"Domain", &EntityBrand::Domain, {.yaml = "domain"}},
      record::Field{"Name", &EntityBrand::Name, {.yaml = "name"}},
      record::Field{"Userfrom", &EntityBrand::Userfrom, {.yaml = "userfrom"}},
      record::Field{"GsDomain", &EntityBrand::GsDomain, {.yaml = "gs_domain"}},
      record::Field{"FishDomain", &EntityBrand::FishDomain, {.yaml = "fish_domain"}},
  };
  friend bool operator==(const EntityBrand&, const EntityBrand&) = default;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::string TopicPlayUser;
  std::string TopicGetui;
  std::string TopicMsg;
  std::string TopicFamilyGame;
  std::string TopicOpCard;
  int64_t MinBytes = 0;
  int64_t MaxBytes = 0;
  // Requests in hand at once, at most one per partition; 0 and 1 both mean one at a time.
  // Read at start-up.
  int64_t Concurrency = 0;
  // Where a request that cannot be completed goes, with its context, before its offset is
  // marked; a topic on the same brokers. Empty: no dead letters. Read at start-up.
  std::string TopicDeadletter;

  static constexpr auto kFields = std::tuple{
      record::Field{"Brokers", &KafkaConfig::Brokers, {.yaml = "brokers"}},
      record::Field{"GroupID", &KafkaConfig::GroupID, {.yaml = "groupid"}},
      record::Field{"TopicPlayUser", &KafkaConfig::TopicPlayUser, {.yaml = "topic_playuser"}},
      record::Field{"TopicGetui", &KafkaConfig::TopicGetui, {.yaml = "topic_getui"}},
      record::Field{"TopicMsg", &KafkaConfig::TopicMsg, {.yaml = "topic_msg"}},
      record::Field{"TopicFamilyGame", &KafkaConfig::TopicFamilyGame, {.yaml = "topic_familygame"}},
      record::Field{"TopicOpCard", &KafkaConfig::TopicOpCard, {.yaml = "topic_opcard"}},
      record::Field{"MinBytes", &KafkaConfig::MinBytes, {.yaml = "minbytes"}},
      record::Field{"MaxBytes", &KafkaConfig::MaxBytes, {.yaml = "maxbytes"}},
      record::Field{"Concurrency", &KafkaConfig::Concurrency, {.yaml = "concurrency"}},
      record::Field{"TopicDeadletter", &KafkaConfig::TopicDeadletter,
                    {.yaml = "topic_deadletter"}},
  };
  friend bool operator==(const KafkaConfig&, const KafkaConfig&) = default;
};

struct EntityPropServer {
  std::string Addr;
  int64_t Port = 0;
  int64_t TimeOut = 0;

  static constexpr auto kFields = std::tuple{
      record::Field{"Addr", &EntityPropServer::Addr, {.yaml = "addr", .json = "addr"}},
      record::Field{"Port", &EntityPropServer::Port, {.yaml = "port", .json = "port"}},
      record::Field{"TimeOut", &EntityPropServer::TimeOut, {.yaml = "timeout", .json = "timeout"}},
  };
  friend bool operator==(const EntityPropServer&, const EntityPropServer&) = default;
};

struct EntityAliLog {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string Topic;

  static constexpr auto kFields = std::tuple{
      record::Field{"Endpoint", &EntityAliLog::Endpoint, {.yaml = "endpoint"}},
      record::Field{"AccessKeyID", &EntityAliLog::AccessKeyID, {.yaml = "accessKeyId"}},
      record::Field{"AccessKeySecret",
                    &EntityAliLog::AccessKeySecret,
                    {.yaml = "accessKeySecret", .secret = true}},
      record::Field{"Project", &EntityAliLog::Project, {.yaml = "project"}},
      record::Field{"Topic", &EntityAliLog::Topic, {.yaml = "topic"}},
  };
  friend bool operator==(const EntityAliLog&, const EntityAliLog&) = default;
};

struct EntityGsdk {
  std::string IP;
  int64_t Port = 0;
  int64_t MaxPoolSize = 0;
  std::string AppID;
  std::string AuthKey;

  static constexpr auto kFields = std::tuple{
      record::Field{"IP", &EntityGsdk::IP, {.yaml = "ip"}},
      record::Field{"Port", &EntityGsdk::Port, {.yaml = "port"}},
      record::Field{"MaxPoolSize", &EntityGsdk::MaxPoolSize, {.yaml = "max_pool_size"}},
      record::Field{"AppID", &EntityGsdk::AppID, {.yaml = "app_id"}},
      record::Field{"AuthKey", &EntityGsdk::AuthKey, {.yaml = "auth_key", .secret = true}},
  };
  friend bool operator==(const EntityGsdk&, const EntityGsdk&) = default;
};

// Retries of a request's failed steps. Optional: an absent section or key keeps the default,
// and 0 makes every step a single attempt.
struct EntityRetry {
  // The longest a request waits between the attempts of its steps, in seconds; read within
  // [0, kMaxRetryBudgetSeconds].
  int64_t BudgetSeconds = kDefaultRetryBudgetSeconds;
  // How long, in seconds from when this worker took the request in hand, a step still failing
  // transiently past the budget goes on being tried (held) before it is given up; read within
  // [0, kMaxRetryMaxAgeSeconds]. Not above the budget (0 among it): given up at the budget.
  int64_t MaxAgeSeconds = kDefaultRetryMaxAgeSeconds;

  static constexpr int64_t kDefaultRetryBudgetSeconds = 60;
  static constexpr int64_t kDefaultRetryMaxAgeSeconds = 3600;
  static constexpr auto kFields = std::tuple{
      record::Field{"BudgetSeconds", &EntityRetry::BudgetSeconds, {.yaml = "budget_seconds"}},
      record::Field{"MaxAgeSeconds", &EntityRetry::MaxAgeSeconds, {.yaml = "max_age_seconds"}},
  };
  friend bool operator==(const EntityRetry&, const EntityRetry&) = default;
};

// Longer waits than this would hold a partition for longer than its members expect; the
// Kafka client gives a member 15 minutes between two polls.
inline constexpr int64_t kMaxRetryBudgetSeconds = 600;
// A day: a partition held longer has fallen a day behind; the ledger (at most a week) outlives
// it with room to spare.
inline constexpr int64_t kMaxRetryMaxAgeSeconds = 24 * 3600;

// The push ledger: which pushes were already made for a message, so a redelivered message
// does not push them again. Optional: an absent section or key keeps the default, and 0 turns
// the ledger off.
struct EntityLedger {
  // How long a push's entry is kept, in seconds; read within [0, kMaxLedgerTtlSeconds].
  int64_t TtlSeconds = kDefaultLedgerTtlSeconds;

  static constexpr int64_t kDefaultLedgerTtlSeconds = 3600;
  static constexpr auto kFields = std::tuple{
      record::Field{"TtlSeconds", &EntityLedger::TtlSeconds, {.yaml = "ttl_seconds"}},
  };
  friend bool operator==(const EntityLedger&, const EntityLedger&) = default;
};

// A week: beyond it entries only hold Redis memory for messages long committed.
inline constexpr int64_t kMaxLedgerTtlSeconds = 7 * 24 * 3600;

struct EntityServer {
  int64_t Port = 0;
  bool FreeCard = false;
  bool Cross = false;
  std::string RunMode;
  // Connection limit of a web front end this worker does not run; printed only.
  int64_t MaxWebConn = 0;
  std::shared_ptr<EntityLog> Log;
  std::shared_ptr<EntityMysql> Mysql;
  std::shared_ptr<EntityMysql> ZjMysql;
  std::shared_ptr<EntityRedis> Redis;
  std::shared_ptr<EntityRedis> Redis8;
  std::shared_ptr<EntityRedis> RedisQP;
  std::shared_ptr<EntityPropServer> PropServer;
  std::shared_ptr<EntityBrand> Brand;
  std::shared_ptr<KafkaConfig> Kafka;
  std::shared_ptr<EntityAliLog> Alilog;
  std::shared_ptr<EntityGsdk> Gsdk;
  std::map<uint32_t, int64_t> RecordMount;
  std::shared_ptr<EntityRetry> Retry;
  std::shared_ptr<EntityLedger> Ledger;

  static constexpr auto kFields = std::tuple{
      record::Field{"Port", &EntityServer::Port, {.yaml = "port"}},
      record::Field{"FreeCard", &EntityServer::FreeCard, {.yaml = "freecard"}},
      record::Field{"Cross", &EntityServer::Cross, {.yaml = "cross"}},
      record::Field{"RunMode", &EntityServer::RunMode, {.yaml = "run_mode"}},
      record::Field{"MaxWebConn", &EntityServer::MaxWebConn, {.yaml = "max_web_conn"}},
      record::Field{"Log", &EntityServer::Log, {.yaml = "log"}},
      record::Field{"Mysql", &EntityServer::Mysql, {.yaml = "mysql"}},
      record::Field{"ZjMysql", &EntityServer::ZjMysql, {.yaml = "mysql_zhanji"}},
      record::Field{"Redis", &EntityServer::Redis, {.yaml = "redis"}},
      record::Field{"Redis8", &EntityServer::Redis8, {.yaml = "redis8"}},
      record::Field{"RedisQP", &EntityServer::RedisQP, {.yaml = "redisQP"}},
      record::Field{"PropServer", &EntityServer::PropServer, {.yaml = "propServer"}},
      record::Field{"Brand", &EntityServer::Brand, {.yaml = "brand"}},
      record::Field{"Kafka", &EntityServer::Kafka, {.yaml = "kafka"}},
      record::Field{"Alilog", &EntityServer::Alilog, {.yaml = "alilog"}},
      record::Field{"Gsdk", &EntityServer::Gsdk, {.yaml = "gsdk"}},
      record::Field{"RecordMount", &EntityServer::RecordMount, {.yaml = "recordmount"}},
      record::Field{"Retry", &EntityServer::Retry, {.yaml = "retry"}},
      record::Field{"Ledger", &EntityServer::Ledger, {.yaml = "ledger"}},
  };
};

// Section getters of the process's current settings (config::Current()), for start-up: a copy
// of the section, or a zero section when it is absent.
EntityLog GetLog();
KafkaConfig GetKafka();
EntityMysql GetMysql();
EntityRedis GetRedis();
EntityRedis GetRedis8();
EntityBrand GetBrand();

}  // namespace config

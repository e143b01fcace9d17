// Against the test Redis. Keys carry a name of this test run; the registry is process-wide,
// and ctest runs every test in a process of its own.
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/redis/client.h"

#include "testing/env.h"

namespace {

using namespace std::chrono_literals;

// Database numbers no other test uses, so their connections can be killed safely.
constexpr int64_t kKillDB = 13;
constexpr int64_t kKillSentDB = 12;
constexpr int64_t kClosedDB = 11;
constexpr int64_t kKillOwedDB = 10;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A direct connection for looking behind the client's back.
class Raw {
 public:
  Raw(const testenv::Redis& env, int64_t db) {
    c_ = redisConnectWithTimeout(env.host.c_str(), env.port, timeval{5, 0});
    EXPECT_TRUE(c_ != nullptr && c_->err == 0);
    redisSetTimeout(c_, timeval{5, 0});
    Do({"AUTH", env.password});
    Do({"SELECT", std::to_string(db)});
  }
  ~Raw() { redisFree(c_); }
  Reply Do(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  }

 private:
  redisContext* c_ = nullptr;
};

// Ids of the server's clients that have selected database db.
std::vector<std::string> ClientsOn(Raw& admin, int64_t db) {
  std::vector<std::string> ids;
  Reply list = admin.Do({"CLIENT", "LIST"});
  if (!list || list->type != REDIS_REPLY_STRING) return ids;
  std::string text(list->str, list->len);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("id=", 0) == 0 &&
        line.find(" db=" + std::to_string(db) + " ") != std::string::npos) {
      ids.push_back(line.substr(3, line.find(' ') - 3));
    }
  }
  return ids;
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testenv::RequireRedis();
    ASSERT_TRUE(env);
    env_ = *env;
    key_ = testenv::UniqueName("pw_redis_test");
  }
  redis::Options Options(int64_t db = 0) {
    redis::Options o;
    o.Addr = env_.addr;
    o.Password = env_.password;
    o.DB = db;
    o.PoolSize = 2;
    o.ReadTimeout = 5s;
    return o;
  }

  testenv::Redis env_;
  std::string key_;
};

TEST_F(RedisTest, InitFillsTheNamedSlotsAndPrintsWithoutLineBreak) {
  EXPECT_EQ(redis::Client8(), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(redis::Init(env_.addr, env_.password, 0, 2, 5));
  EXPECT_FALSE(redis::Init(env_.addr, env_.password, 8, 2, 5, "redis8"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "redis err:<nil>redis err:<nil>");
  auto first = redis::DefaultClient();
  auto eight = redis::Client8();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(eight->options().DB, 8);

  // Another name: a working client, kept nowhere.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(redis::Init(env_.addr, env_.password, 0, 2, 5, "other"));
  EXPECT_FALSE(redis::Init(env_.addr, env_.password, 0, 2, 5, ""));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(redis::DefaultClient(), first);
  EXPECT_EQ(redis::Client8(), eight);

  // A reload whose PING fails keeps the client it had.
  testing::internal::CaptureStdout();
  record::Error err = redis::Init(env_.addr, "wrong-password", 0, 2, 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "redis err:" + err.text());
  EXPECT_EQ(out.find("wrong-password"), std::string::npos);
  EXPECT_EQ(redis::DefaultClient(), first);

  // A successful reload replaces it.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(redis::Init(env_.addr, env_.password, 1, 2, 5));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(redis::DefaultClient(), first);
  EXPECT_EQ(redis::Client8(), eight);
}

TEST_F(RedisTest, UnreachableServerFailsAndFillsNoSlot) {
  // A port that was just free: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  testing::internal::CaptureStdout();
  record::Error err = redis::Init(addr, "", 0, 1, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find(addr), std::string::npos) << err.text();
  EXPECT_EQ(redis::RetryReason(err), retry::Reason::kConnection) << err.text();
  EXPECT_EQ(redis::DefaultClient(), nullptr);

  redis::Options noPort;
  noPort.Addr = "no-port";
  record::Error bad = redis::Client(noPort).Ping();
  EXPECT_TRUE(bad);
  EXPECT_EQ(redis::RetryReason(bad), retry::Reason::kNone) << bad.text();
}

TEST_F(RedisTest, ServerThatNeverAnswersHitsTheReadLimit) {
  // Accepts connections (the kernel's backlog does) and never says a word.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  redis::Options o;
  o.Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.ReadTimeout = 1s;
  redis::Client silent(o);
  auto started = std::chrono::steady_clock::now();
  record::Error err = silent.Ping();
  EXPECT_TRUE(err);
  EXPECT_EQ(redis::RetryReason(err), retry::Reason::kConnection) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a safety limit, not a speed goal
  close(s);
}

TEST_F(RedisTest, SetHSetAndSetNX) {
  redis::Client c(Options(3));
  Raw raw(env_, 3);
  Raw other(env_, 0);
  const std::string value = "a b\r\n*3\r\n$3\r\nDEL\r\n \"quoted\" \xe4\xb8\xad";

  ASSERT_FALSE(c.Set(key_, value, 18000s));
  EXPECT_EQ(c.Get(key_).value(), value);
  Reply ttl = raw.Do({"TTL", key_});
  EXPECT_GT(ttl->integer, 17000);
  EXPECT_LE(ttl->integer, 18000);
  EXPECT_EQ(other.Do({"EXISTS", key_})->integer, 0) << "the database number was not applied";
  // The client's own TTL reads the same; a key without expiry and an absent one have their codes.
  auto left = c.TTL(key_);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_GT(*left, 17000);
  EXPECT_LE(*left, 18000);
  EXPECT_EQ(c.TTL(key_ + "-absent").value(), -2);

  auto taken = c.SetNX(key_, "second", 18000s);
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken);
  EXPECT_EQ(c.Get(key_).value(), value);
  auto fresh = c.SetNX(key_ + "-nx", "first", 18000s);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);
  EXPECT_GT(raw.Do({"TTL", key_ + "-nx"})->integer, 17000);

  const std::string hash = key_ + "-hash";
  EXPECT_EQ(c.HSet(hash, key_, "2024-01-02 03:04:05").value(), 1);
  EXPECT_EQ(c.HSet(hash, key_, "2024-01-02 03:04:06").value(), 0);
  EXPECT_EQ(c.HGet(hash, key_).value(), "2024-01-02 03:04:06");
  EXPECT_FALSE(c.HGet(hash, "absent").value().has_value());
  EXPECT_EQ(c.TTL(hash).value(), -1);  // no expiry set

  // A command the server refuses: the error is its reply.
  record::Error refused = c.HSet(key_, "f", "v").error();  // key_ holds a string
  EXPECT_TRUE(refused);
  EXPECT_EQ(redis::RetryReason(refused), retry::Reason::kNone) << refused.text();
  raw.Do({"DEL", key_, key_ + "-nx", hash});
}

TEST_F(RedisTest, KilledConnectionsAreReplaced) {
  redis::Client c(Options(kKillDB));
  ASSERT_FALSE(c.Ping());
  Raw admin(env_, 0);
  // Only this test's connections: the ones on its own database number.
  std::vector<std::string> ids = ClientsOn(admin, kKillDB);
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) admin.Do({"CLIENT", "KILL", "ID", id});
  for (int i = 0; i < 250 && !ClientsOn(admin, kKillDB).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(c.Ping());
  EXPECT_FALSE(c.Set(key_, "after", 60s));
  EXPECT_EQ(c.Get(key_).value(), "after");
}

// Entries written without waiting are answered one each, in the order written, a refused one
// among them alone; after the held connection was killed the next entries go on a new one.
TEST_F(RedisTest, EntriesWrittenAheadAreAnsweredInOrderAndOutliveAKilledConnection) {
  redis::Client c(Options(kKillSentDB));
  Raw raw(env_, kKillSentDB);
  Raw admin(env_, 0);
  const std::string hash = key_ + "-ledger";
  ASSERT_FALSE(c.Set(key_, "a string", 60s));

  auto sent = c.HKeysSent(hash);
  ASSERT_TRUE(sent->Fields().ok());
  EXPECT_FALSE(sent->HSetExpire(hash, "a", "1", 600s));
  EXPECT_FALSE(sent->HSetExpire(key_, "b", "1", 600s));  // key_ holds a string: refused
  EXPECT_FALSE(sent->HSetExpire(hash, "c", "1", 600s));
  // Several fields in one pair: one answer.
  EXPECT_FALSE(sent->HSetExpire(hash, std::vector<std::string>{"m", "n"}, "1", 600s));
  std::vector<record::Error> answers = sent->Collect();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  EXPECT_TRUE(answers[1]);
  EXPECT_FALSE(answers[2]) << answers[2].text();
  EXPECT_FALSE(answers[3]) << answers[3].text();
  EXPECT_TRUE(sent->Collect().empty()) << "each answer is read once";
  EXPECT_GT(raw.Do({"TTL", hash})->integer, 500);

  for (const auto& id : ClientsOn(admin, kKillSentDB)) {
    if (raw.Do({"CLIENT", "ID"})->integer != std::stoll(id)) admin.Do({"CLIENT", "KILL", "ID", id});
  }
  std::this_thread::sleep_for(100ms);
  // Written into the killed connection (or refused at once): either way it is not confirmed.
  record::Error lost = sent->HSetExpire(hash, "d", "1", 600s);
  if (!lost) {
    answers = sent->Collect();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]) << "an entry on a killed connection was confirmed";
  }
  EXPECT_FALSE(sent->HSetExpire(hash, "e", "1", 600s));
  answers = sent->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  auto fields = c.HKeys(hash);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(std::set<std::string>(fields->begin(), fields->end()),
            (std::set<std::string>{"a", "c", "e", "m", "n"}));
  raw.Do({"DEL", key_, hash});
}

// An entry left for the next command goes out with it, in one write, and whoever reads on the
// connection first reads its answers before its own: the next holder, a plain command, or
// another thread collecting while the connection is held.
TEST_F(RedisTest, EntriesLeftForTheNextCommandGoOutWithItAndAreAnsweredInOrder) {
  redis::Options o = Options();
  o.PoolSize = 1;  // every command takes the connection the entries were left on
  redis::Client c(o);
  Raw raw(env_, 0);
  const std::string a = key_ + "-a";
  const std::string b = key_ + "-b";
  ASSERT_FALSE(c.Set(key_, "a string", 60s));
  ASSERT_FALSE(c.HSetExpire(b, "x", "1", 60s));
  using When = redis::Client::Sent::When;

  // Taken along by the next holder's look-up, and answered to it first.
  auto first = c.HKeysSent(a);
  ASSERT_TRUE(first->Fields().ok());
  EXPECT_FALSE(first->HSetExpire(a, std::vector<std::string>{"f1", "f2"}, "1", 600s,
                                 When::kWithNext));
  EXPECT_EQ(raw.Do({"EXISTS", a})->integer, 0) << "written before the next command";
  first->GiveBack();
  EXPECT_FALSE(first->Answered());
  auto next = c.HKeysSent(b);
  auto fields = next->Fields();
  ASSERT_TRUE(fields.ok()) << fields.error().text();
  EXPECT_EQ(*fields, std::vector<std::string>{"x"});
  EXPECT_TRUE(first->Answered()) << "read by the next holder with its own reply";
  std::vector<record::Error> answers = first->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  EXPECT_GT(raw.Do({"TTL", a})->integer, 500);
  EXPECT_EQ(raw.Do({"HLEN", a})->integer, 2);

  // A refused entry before a plain command: each gets its own answer.
  EXPECT_FALSE(next->HSetExpire(key_, std::vector<std::string>{"g"}, "1", 600s, When::kWithNext));
  next->GiveBack();
  EXPECT_EQ(c.Get(key_).value(), "a string");
  answers = next->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]) << "an entry into a string was confirmed";

  // Collected on another thread while the next holder's look-up is out: the holder still gets
  // its own reply.
  auto third = c.HKeysSent(a);
  ASSERT_TRUE(third->Fields().ok());
  EXPECT_FALSE(third->HSetExpire(a, std::vector<std::string>{"f3"}, "1", 600s, When::kWithNext));
  third->GiveBack();
  auto fourth = c.HKeysSent(b);
  std::thread([&] {
    answers = third->Collect();
  }).join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  fields = fourth->Fields();
  ASSERT_TRUE(fields.ok()) << fields.error().text();
  EXPECT_EQ(*fields, std::vector<std::string>{"x"});
  fourth.reset();

  // Nobody comes after it: Collect writes it and reads its answer.
  auto last = c.HKeysSent(a);
  ASSERT_TRUE(last->Fields().ok());
  EXPECT_FALSE(last->HSetExpire(a, std::vector<std::string>{"f4"}, "1", 600s, When::kWithNext));
  last->GiveBack();
  answers = last->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  EXPECT_EQ(raw.Do({"HLEN", a})->integer, 4);
  raw.Do({"DEL", key_, a, b});
}

// Holders that take the connection with nothing written leave their entries on it one after
// the other: the first Collect writes them all in one go and reads every answer, so the later
// holders find theirs come, each its own.
TEST_F(RedisTest, EntriesLeftByHoldersOneAfterTheOtherGoOutTogether) {
  redis::Options o = Options();
  o.PoolSize = 1;
  redis::Client c(o);
  Raw raw(env_, 0);
  ASSERT_FALSE(c.Set(key_, "a string", 60s));
  using When = redis::Client::Sent::When;
  const std::vector<std::string> hashes = {key_ + "-1", key_ + "-2", key_};
  std::vector<std::unique_ptr<redis::Client::Sent>> sents;
  for (const std::string& h : hashes) {
    sents.push_back(c.Unsent());
    EXPECT_FALSE(sents.back()->Fields().ok()) << "nothing was asked";
    EXPECT_FALSE(sents.back()->HSetExpire(h, std::vector<std::string>{"f"}, "1", 600s,
                                          When::kWithNext));
    sents.back()->GiveBack();
  }
  EXPECT_EQ(raw.Do({"EXISTS", hashes[0], hashes[1]})->integer, 0) << "written before a command";
  std::vector<record::Error> answers = sents[0]->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  EXPECT_EQ(raw.Do({"EXISTS", hashes[0], hashes[1]})->integer, 2);
  EXPECT_TRUE(sents[1]->Answered());
  EXPECT_TRUE(sents[2]->Answered());
  answers = sents[2]->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]) << "an entry into a string was confirmed";
  answers = sents[1]->Collect();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]) << answers[0].text();
  raw.Do({"DEL", hashes[0], hashes[1], key_});

  // Enough of them go out on their own, and count as answered once their replies are there.
  sents.clear();
  for (size_t i = 0; i < redis::kBufferedPairs; ++i) {
    EXPECT_EQ(raw.Do({"EXISTS", key_})->integer, 0) << "written with " << i << " waiting";
    sents.push_back(c.Unsent());
    EXPECT_FALSE(sents.back()->HSetExpire(key_, std::vector<std::string>{std::to_string(i)}, "1",
                                          600s, When::kWithNext));
    sents.back()->GiveBack();
  }
  for (int i = 0; i < 200 && !sents[0]->Answered(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sents[0]->Answered());
  EXPECT_EQ(raw.Do({"HLEN", key_})->integer, static_cast<long long>(redis::kBufferedPairs));
  for (auto& sent : sents) {
    answers = sent->Collect();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]) << answers[0].text();
  }
  raw.Do({"DEL", key_});
}

// RaiseTo only ever raises, answers what was there before and renews the expiry each time.
TEST_F(RedisTest, RaiseToNeverLowersAndAnswersWhatWasThere) {
  redis::Client c(Options());
  Raw raw(env_, 0);
  struct Case {
    int64_t value;
    int64_t before;
    std::string after;
  };
  for (const Case& k : {Case{1024, 0, "1024"}, Case{1000, 1024, "1024"},
                        Case{1LL << 40, 1024, "1099511627776"}}) {
    auto held = c.RaiseTo(key_, k.value, 600s);
    ASSERT_TRUE(held.ok()) << held.error().text();
    EXPECT_EQ(*held, k.before) << k.value;
    EXPECT_EQ(c.Get(key_).value(), k.after) << k.value;
  }
  raw.Do({"EXPIRE", key_, "5"});
  ASSERT_TRUE(c.RaiseTo(key_, 7, 600s).ok());
  EXPECT_GT(raw.Do({"TTL", key_})->integer, 500) << "the expiry was not renewed";
  ASSERT_FALSE(c.Set(key_, "no number", 60s));
  EXPECT_EQ(c.RaiseTo(key_, 9, 600s).value(), 0);
  EXPECT_EQ(c.Get(key_).value(), "9");
  raw.Do({"DEL", key_});
}

// A connection given back with answers still owed on it that the server then closes: the
// entries are not confirmed, and the next command gets a new connection.
TEST_F(RedisTest, AnswersOwedOnAConnectionTheServerClosedAreNotConfirmed) {
  redis::Options o = Options(kKillOwedDB);
  o.PoolSize = 1;
  redis::Client c(o);
  Raw raw(env_, kKillOwedDB);
  Raw admin(env_, 0);
  const std::string hash = key_ + "-owed";
  using When = redis::Client::Sent::When;
  auto sent = c.HKeysSent(hash);
  ASSERT_TRUE(sent->Fields().ok());
  EXPECT_FALSE(sent->HSetExpire(hash, std::vector<std::string>{"a"}, "1", 600s, When::kNow));
  EXPECT_FALSE(sent->HSetExpire(hash, std::vector<std::string>{"b"}, "1", 600s, When::kWithNext));
  sent->GiveBack();
  for (const auto& id : ClientsOn(admin, kKillOwedDB)) {
    if (raw.Do({"CLIENT", "ID"})->integer != std::stoll(id)) admin.Do({"CLIENT", "KILL", "ID", id});
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c.Set(key_, "after", 60s)) << "the next command waits on the closed connection";
  std::vector<record::Error> answers = sent->Collect();
  ASSERT_EQ(answers.size(), 2u);
  // The first was answered before the close, and that answer may still be read; the second
  // never reached the server.
  EXPECT_TRUE(answers[1]) << "an entry written after the close was confirmed";
  auto fields = c.HKeys(hash);
  ASSERT_TRUE(fields.ok());
  std::vector<std::string> want;
  if (!answers[0]) want.push_back("a");
  EXPECT_EQ(*fields, want);
  EXPECT_EQ(c.Get(key_).value(), "after");
  raw.Do({"DEL", key_, hash});
}

// Writing into a connection the server has closed fails as a value: it neither raises SIGPIPE
// (which, at its default action, would end the process) nor needs the signal held back.
TEST_F(RedisTest, WritesIntoAConnectionTheServerClosedFailWithoutASignal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &before), 0);
  redis::Client c(Options(kClosedDB));
  Raw raw(env_, kClosedDB);
  Raw admin(env_, 0);
  const std::string hash = key_ + "-closed";
  auto sent = c.HKeysSent(hash);
  ASSERT_TRUE(sent->Fields().ok());
  for (const auto& id : ClientsOn(admin, kClosedDB)) {
    if (raw.Do({"CLIENT", "ID"})->integer != std::stoll(id)) admin.Do({"CLIENT", "KILL", "ID", id});
  }
  // The first write into the closed connection may still be taken by the kernel (the server
  // answers it with a reset); the ones after it meet EPIPE.
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    if (sent->HSetExpire(hash, "f" + std::to_string(i), "1", 600s)) ++refused;
  }
  std::vector<record::Error> answers = sent->Collect();
  int confirmed = 0;
  for (const auto& err : answers) confirmed += err ? 0 : 1;
  // Still alive here; the entries went on the closed connection or on a new one, and none of
  // the closed connection's was confirmed.
  EXPECT_EQ(refused + static_cast<int>(answers.size()), 4);
  auto fields = c.HKeys(hash);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(static_cast<int>(fields->size()), confirmed);
  EXPECT_FALSE(c.Ping());
  raw.Do({"DEL", hash});
  sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(RedisTest, ConcurrentCommandsAndReloads) {
  testing::internal::CaptureStdout();
  ASSERT_FALSE(redis::Init(env_.addr, env_.password, 0, 2, 5, "redis8"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        auto c = redis::Client8();
        if (!c || c->Set(key_ + std::to_string(t), std::to_string(i), 60s)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      if (redis::Init(env_.addr, env_.password, 0, 2, 5)) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(redis::Client8()->Get(key_ + "5").value(), "29");
}

}  // namespace

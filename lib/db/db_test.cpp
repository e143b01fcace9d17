/*
 * Pins down how column text becomes C++ values and how the helpers around that behave at their
 * edges. FillField is the lenient path, where a number that does not parse ends up as zero, while
 * ScanValue answers with an error. Kinds is the record used for both the column mapping and the
 * query calls. The cache is checked for separate buckets, then from several threads at once. The
 * last test uses only an unopened handle and options without a host, so nothing here needs a
 * reachable server.
 */
#include "lib/db/db.h"

#include <any>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/cache.h"

namespace {

struct Kinds {
  bool Flag = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  float F32 = 0;
  std::string Text;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> Other;  // a kind the filling leaves alone
  int64_t Unnamed = 0;             // no sql name: never filled
  int64_t Later = 0;               // shares its sql name with I64 and wins

  // A field's place in this tuple is the index ColumnMap returns for it, so adding a field above
  // Text or Later shifts the numbers its test expects. Unnamed has no sql name and still takes up
  // place 11.
  static constexpr auto kFields = std::tuple{
      record::Field{"Flag", &Kinds::Flag, {.sql = "flag"}},
      record::Field{"I8", &Kinds::I8, {.sql = "i8"}},
      record::Field{"I32", &Kinds::I32, {.sql = "i32"}},
      record::Field{"I64", &Kinds::I64, {.sql = "i64"}},
      record::Field{"U32", &Kinds::U32, {.sql = "u32"}},
      record::Field{"U64", &Kinds::U64, {.sql = "u64"}},
      record::Field{"F64", &Kinds::F64, {.sql = "f64"}},
      record::Field{"F32", &Kinds::F32, {.sql = "f32"}},
      record::Field{"Text", &Kinds::Text, {.sql = "text"}},
      record::Field{"Bytes", &Kinds::Bytes, {.sql = "bytes"}},
      record::Field{"Other", &Kinds::Other, {.sql = "other"}},
      record::Field{"Unnamed", &Kinds::Unnamed},
      record::Field{"Later", &Kinds::Later, {.sql = "dup"}},
  };
};

TEST(FillField, ConvertsByKind) {
  using db::Raw;
  const Raw null = std::nullopt;
  auto b = [](Raw r) {
    // Starting from true shows that FillField really writes false for NULL; a field left alone
    // would stay true.
    bool v = true;
    db::detail::FillField(v, r);
    return v;
  };
  EXPECT_FALSE(b(null));
  EXPECT_FALSE(b(Raw("false")));
  // A column holding 0 reads as true: of these inputs, just NULL and "false" give false.
  EXPECT_TRUE(b(Raw("0")));
  EXPECT_TRUE(b(Raw("no")));
  EXPECT_TRUE(b(Raw("true")));
  EXPECT_TRUE(b(Raw("")));

  // One raw text with the value expected in each width. For 300 the int8 keeps the low eight bits,
  // 300 - 256 = 44. 2^64 - 1 is too large for a signed 64-bit parse, so the signed fields are 0,
  // while uint32 keeps the low 32 bits, all ones.
  struct IntCase {
    Raw raw;
    int64_t i64;
    int32_t i32;
    int8_t i8;
    uint32_t u32;
    uint64_t u64;
  } cases[] = {
      {Raw("42"), 42, 42, 42, 42, 42},
      {Raw("+7"), 7, 7, 7, 0, 0},  // no sign for unsigned kinds
      {Raw("-1"), -1, -1, -1, 0, 0},
      {Raw("4294967297"), 4294967297, 1, 1, 1, 4294967297},  // 2^32 + 1: high bits dropped
      {Raw("300"), 300, 300, 44, 300, 300},
      {Raw("12ab"), 0, 0, 0, 0, 0},
      {Raw(" 5"), 0, 0, 0, 0, 0},
      {Raw(""), 0, 0, 0, 0, 0},
      {Raw("18446744073709551615"), 0, 0, 0, 0xFFFFFFFFu, 18446744073709551615u},
      {Raw("99999999999999999999"), 0, 0, 0, 0, 0},  // beyond 64 bits does not parse
      {null, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? std::string(*c.raw) : "NULL");
    int64_t i64 = 0;
    int32_t i32 = 0;
    int8_t i8 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    db::detail::FillField(i64, c.raw);
    db::detail::FillField(i32, c.raw);
    db::detail::FillField(i8, c.raw);
    db::detail::FillField(u32, c.raw);
    db::detail::FillField(u64, c.raw);
    EXPECT_EQ(i64, c.i64);
    EXPECT_EQ(i32, c.i32);
    EXPECT_EQ(i8, c.i8);
    EXPECT_EQ(u32, c.u32);
    EXPECT_EQ(u64, c.u64);
  }

  double f = 0;
  db::detail::FillField(f, Raw("1.5e3"));
  EXPECT_EQ(f, 1500);
  f = 0;
  db::detail::FillField(f, Raw("1.5x"));
  EXPECT_EQ(f, 0);

  std::string text = "x";
  db::detail::FillField(text, null);
  EXPECT_EQ(text, "x") << "the record starts empty; NULL adds nothing";
  // The explicit length carries the zero byte in; built from the bare literal, the view would end
  // after "a".
  db::detail::FillField(text, Raw(std::string_view("a\0b", 3)));
  EXPECT_EQ(text, std::string("a\0b", 3));
}

TEST(ColumnMap, FollowsSqlNamesLaterFieldWins) {
  // The result has one entry per column, in column order, with -1 where no field matches. "Flag"
  // misses because the sql name is "flag".
  std::vector<std::string> columns = {"text", "unknown", "dup", "Flag", "i8", "Unnamed"};
  std::vector<int> map = db::detail::ColumnMap<Kinds>(columns);
  // Field indexes in declaration order: Text is 8, Later 12; names match case and all.
  EXPECT_EQ(map, (std::vector<int>{8, -1, 12, -1, 1, -1}));
}

TEST(ScanValue, RefusesWhatDoesNotFit) {
  using db::Raw;
  std::string s;
  // An error tests as true, so NULL into a plain string is refused here, where FillField leaves
  // the string as it was.
  EXPECT_TRUE(db::ScanValue(std::nullopt, &s));
  int8_t i8 = 0;
  record::Error err = db::ScanValue(Raw("300"), &i8);
  EXPECT_EQ(err.text(), "converting \"300\" to a int8: value out of range");
  EXPECT_EQ(db::ScanValue(Raw("abc"), &i8).text(), "converting \"abc\" to a int8: invalid syntax");
  int64_t i64 = 0;
  EXPECT_EQ(db::ScanValue(std::nullopt, &i64).text(), "converting NULL to int64 is unsupported");
  // Begins with a value so that NULL has something to clear.
  std::optional<int64_t> maybe = 3;
  EXPECT_FALSE(db::ScanValue(std::nullopt, &maybe));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_FALSE(db::ScanValue(Raw("-9223372036854775808"), &maybe));
  EXPECT_EQ(maybe, std::numeric_limits<int64_t>::min());
  uint32_t u32 = 0;
  EXPECT_TRUE(db::ScanValue(Raw("-1"), &u32));
  EXPECT_TRUE(db::ScanValue(Raw("4294967296"), &u32));
  bool flag = false;
  EXPECT_FALSE(db::ScanValue(Raw("1"), &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(db::ScanValue(Raw("yes"), &flag));
}

TEST(Atoi, StrictDecimalWithDefault) {
  // No text here parses to 7, so a 7 can only be the default. 9223372036854775807 is the largest
  // value that fits; one more falls back.
  struct Case {
    const char* text;
    int64_t def;
    int64_t want;
  } cases[] = {
      {"12", 7, 12},
      {"-12", 7, -12},
      {"+3", 7, 3},
      {"abc", 7, 7},
      {"12ab", 7, 7},
      {"", 7, 7},
      {" 1", 7, 7},
      {"9223372036854775807", 7, 9223372036854775807},
      {"9223372036854775808", 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::Atoi(c.text, c.def), c.want);
    EXPECT_EQ(db::Atoi64(c.text, c.def), c.want);
  }
  EXPECT_EQ(db::Atoi("abc"), 0);
  EXPECT_EQ(db::Atoi64("abc"), 0);

  db::OneRow row;
  row.Set("n", "41");
  EXPECT_EQ(row.GetInt("n"), 41);
  // A missing column reads as 0 or as empty text, so Exist is the way to tell it from a stored 0
  // or empty value.
  EXPECT_EQ(row.GetInt64("missing"), 0);
  EXPECT_TRUE(row.Exist("n"));
  EXPECT_FALSE(row.Exist("missing"));
  EXPECT_EQ(row.Get("missing"), "");
}

TEST(GetProcPlaceholder, QuestionMarksJoinedByCommas) {
  EXPECT_EQ(db::GetProcPlaceholder(3), "?,?,?");
  EXPECT_EQ(db::GetProcPlaceholder(1), "?");
  EXPECT_EQ(db::GetProcPlaceholder(0), "");
}

TEST(Cache, BucketsAndDefault) {
  db::Cache cache;
  cache.Set("k", 1);
  // The same key lives separately in each bucket, here even with another type; a call without a
  // bucket name uses "default".
  cache.Set("k", std::string("v"), "named");
  EXPECT_EQ(std::any_cast<int>(cache.Get("k")), 1);
  EXPECT_EQ(std::any_cast<std::string>(cache.Get("k", "named")), "v");
  EXPECT_FALSE(cache.Get("k", "absent").has_value());
  EXPECT_FALSE(cache.Get("missing").has_value());

  cache.Del("k", "absent");  // neither bucket nor key: nothing happens
  cache.Del("k", "named");
  EXPECT_FALSE(cache.Get("k", "named").has_value());

  cache.Init();  // empties "default" only
  cache.Set("other", 2, "named");
  EXPECT_FALSE(cache.Get("k").has_value());
  EXPECT_EQ(std::any_cast<int>(cache.Get("other", "named")), 2);

  db::SharedCache().Set("shared", 3);
  EXPECT_EQ(std::any_cast<int>(db::SharedCache().Get("shared")), 3);
}

// The process-wide cache is reachable from every thread: writers, readers and Init at once
// must neither corrupt a bucket nor lose a key another thread stored (ThreadSanitizer reports
// the race an unlocked cache has).
TEST(Cache, SharedByThreads) {
  db::Cache cache;
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      // Each thread writes to a bucket of its own and reads its neighbour's, with thread 3
      // wrapping round to b0, so the final contents are known despite the overlap.
      const std::string bucket = "b" + std::to_string(t);
      for (int k = 0; k < kKeys; ++k) {
        cache.Set(std::to_string(k), k, bucket);
        cache.Set("tmp", k, bucket);
        cache.Del("tmp", bucket);
        (void)cache.Get(std::to_string(k), "b" + std::to_string((t + 1) % kThreads));
        // Runs at k = 0, 50, 100 and 150. It may empty only "default", which no thread writes to,
        // so all 200 keys of each bucket must survive.
        if (k % 50 == 0) cache.Init();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string bucket = "b" + std::to_string(t);
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(std::any_cast<int>(cache.Get(std::to_string(k), bucket)), k) << bucket << " " << k;
    }
    EXPECT_FALSE(cache.Get("tmp", bucket).has_value());
  }
}

TEST(Database, ClosedOrUnopenedHandleFails) {
  db::Database none;
  EXPECT_TRUE(none.Ping());
  EXPECT_EQ(none.Insert("insert into t values (1)").Count, -1);
  std::vector<Kinds> out;
  EXPECT_TRUE(none.Query2("select 1", &out));
  // The pointer error is expected even on an unopened handle, so that check has to come before the
  // one on the handle.
  std::vector<Kinds>* null = nullptr;
  EXPECT_EQ(none.Query2("select 1", null).text(), "is not pointer");
  EXPECT_EQ(none.ProcStatus("p").Code, -99);

  db::Options noHost;
  EXPECT_FALSE(db::Database::Open(noHost).ok());
}

}  // namespace

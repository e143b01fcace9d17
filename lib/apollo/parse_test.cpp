#include "lib/apollo/parse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/apollo/apollo.h"
#include "lib/apollo/cache.h"
#include "lib/apollo/long_poller.h"

#include "testing/fakeapollo/server.h"
#include "testing/secret_faults.h"

namespace apollo {
namespace {

using fakeapollo::Endpoint;

// Every reader of what the service answers, and of the backup file, over a password cut by a
// fault: the error says where and what, and never repeats the password.
TEST(ParseTest, SecretInNoError) {
  fakeapollo::Server fake({.appId = "parse-secrets"});
  ASSERT_FALSE(fake.Start());
  fake.SetNamespace("application", {{"mysql.password", "old"}});
  auto client = NewClient(Conf{.AppID = "parse-secrets",
                               .Cluster = "default",
                               .NameSpaceNames = {"application"},
                               .IP = fake.Address(),
                               .OneNamespaceMode = true});
  ASSERT_TRUE(client->sync("application").ok());

  for (const auto& f : secretfaults::Faults()) {
    SCOPED_TRACE(f.name);
    const std::string answer = secretfaults::Document(
        f, R"({"namespaceName":"application","configurations":{"mysql.password":")", "}}");
    const std::string notifications =
        secretfaults::Document(f, R"([{"namespaceName":")", R"(,"notificationId":2}])");
    const std::string backup = secretfaults::Document(f, R"({"application":{"password":")", "}}");
    namespaceCache backupCache;
    fake.SetFault(Endpoint::kConfigs, fakeapollo::Fault::Body(answer));
    auto fetched = client->sync("application");
    fake.SetFault(Endpoint::kConfigs, {});
    fake.SetFault(Endpoint::kNotifications, fakeapollo::Fault::Body(notifications));
    record::Error polled = client->getPoller().preload();
    fake.SetFault(Endpoint::kNotifications, {});

    const std::vector<std::pair<std::string, record::Error>> errors = {
        {"configuration answer", parseResult(answer).error()},
        {"notification answer", parseNotifications(notifications).error()},
        {"backup file", backupCache.loadText(backup)},
        {"fetch", fetched.error()},
        {"poll", polled},
    };
    for (const auto& [what, err] : errors) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(err);  // every fault is refused: the service speaks UTF-8
      EXPECT_FALSE(secretfaults::Holds(err.text())) << err.text();
      EXPECT_NE(err.text().find("line 1, column "), std::string::npos) << err.text();
    }
    EXPECT_EQ(client->GetStringValue("mysql.password", ""), "old");
  }
}

// A list of small objects once made the depth check quadratic (two megabytes held the parse
// for minutes); now the answer is read or refused by its limits alone.
TEST(ParseTest, LargeAnswersOfSmallObjects) {
  auto answer = [](size_t bytes) {
    std::string body = R"({"namespaceName":"a","configurations":{"k":"v"},"extra":[)";
    while (body.size() < bytes) body += "{},";
    return body + "{}]}";
  };
  auto two = parseResult(answer(2u << 20));
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(two->namespaceName, "a");
  EXPECT_EQ(two->configurations.at("k"), "v");

  auto list = std::string("[");
  while (list.size() < (2u << 20)) list += R"({"namespaceName":"a","notificationId":1},)";
  auto notes = parseNotifications(list + "null]");
  ASSERT_TRUE(notes.ok()) << notes.error().text();
  EXPECT_GT(notes->size(), 40000u);

  // Past a million values the tree would take gigabytes of a 64 MiB answer.
  EXPECT_EQ(parseResult(answer(4u << 20)).error().text(),
            "configuration answer: json: document holds more than 1000000 values");
}

}  // namespace
}  // namespace apollo

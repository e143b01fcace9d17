#include "lib/apollo/cache.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/apollo/parse.h"
#include "lib/record/text.h"
#include "lib/record/yaml.h"

namespace apollo {

namespace {

// The backup holds at most a few namespaces of at most one answer each; anything much
// larger is not a file this client wrote.
constexpr size_t kMaxBackupBytes = 256u << 20;

record::Error osError(std::string_view op, const std::string& path, int err) {
  return record::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close reports.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The "content" text of a namespace, parsed; a document that does not parse, or is not a
// table, contributes an empty table.
nlohmann::json contentTree(const std::string& content, bool yaml) {
  if (yaml) {
    auto parsed = record::ParseYAML(content);
    if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
  } else {
    auto parsed = parseJSON(content);
    if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
  }
  return nlohmann::json::object();
}

}  // namespace

std::optional<std::string> cache::get(const std::string& key) const {
  locks::ReaderLock lk(mu_);
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  return it->second;
}

void cache::set(const std::string& key, std::string value) {
  locks::WriterLock lk(mu_);
  kv[key] = std::move(value);
}

void cache::deleteKey(const std::string& key) {
  locks::WriterLock lk(mu_);
  kv.erase(key);
}

std::map<std::string, std::string> cache::dump() const {
  locks::ReaderLock lk(mu_);
  return {kv.begin(), kv.end()};
}

std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& name) {
  {
    locks::ReaderLock lk(lock);
    auto it = caches.find(name);
    if (it != caches.end()) return it->second;
  }
  locks::WriterLock lk(lock);
  auto [it, inserted] = caches.try_emplace(name);
  if (inserted) it->second = std::make_shared<cache>();
  return it->second;
}

void namespaceCache::drain() {
  locks::WriterLock lk(lock);
  caches.clear();
}

record::Error namespaceCache::dump(const std::string& path) const {
  nlohmann::json table = nlohmann::json::object();
  {
    locks::ReaderLock lk(lock);
    for (const auto& [name, c] : caches) table[name] = c->dump();
  }
  std::string text;
  try {
    text = table.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only texts that are not UTF-8 get here; the service's answers never hold any.
    return record::Error("backup " + path + ": " + e.what());
  }

  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with permission 0600, whatever the umask.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return osError("create", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view op) {
    record::Error err = osError(op, tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  };
  if (!record::WriteAll(fd.get(), text)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.close() != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    record::Error err = osError("rename", tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

record::Error namespaceCache::load(const std::string& path) {
  drain();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxBackupBytes) {
      return record::Error("read " + path + ": larger than " +
                           std::to_string(kMaxBackupBytes >> 20) + " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (auto err = loadText(text)) return record::Error("read " + path + ": " + err.text());
  return {};
}

record::Error namespaceCache::loadText(std::string_view text) {
  drain();
  auto table = parseJSON(text);
  if (!table.ok()) return table.error();
  if (!table->is_object()) return record::Error("backup: expected an object of namespaces");
  // Check the whole file before taking any of it, so a broken file leaves nothing behind.
  for (const auto& [name, kv] : table->items()) {
    if (!kv.is_object()) return record::Error("backup: namespace " + name + " is not an object");
    for (const auto& [key, value] : kv.items()) {
      if (!value.is_string()) {
        return record::Error("backup: " + name + "." + key + " is not a text");
      }
    }
  }
  for (const auto& [name, kv] : table->items()) {
    auto c = mustGetCache(name);
    for (const auto& [key, value] : kv.items()) c->set(key, value.get<std::string>());
  }
  return {};
}

nlohmann::json namespaceCache::tree(bool oneNamespace) const {
  struct Document {
    std::string name;
    std::string content;
    bool yaml;
  };
  nlohmann::json t = nlohmann::json::object();
  std::vector<Document> documents;
  {
    locks::ReaderLock lk(lock);
    for (const auto& [name, c] : caches) {
      bool yaml = name.find(".yaml") != std::string::npos;
      if (yaml || name.find(".json") != std::string::npos) {
        auto content = c->get("content");
        if (content && !content->empty()) documents.push_back({name, std::move(*content), yaml});
      } else {
        t[name] = c->dump();
      }
    }
  }
  // Parsing happens outside the lock: a large document must not hold up the poller.
  for (const auto& d : documents) t[d.name] = contentTree(d.content, d.yaml);
  if (oneNamespace && t.size() == 1) return std::move(t.begin().value());
  return t;
}

}  // namespace apollo

/*
 * Turns a dead letter into a Kafka message and back. DeadLetterRecord writes the context as
 * plain-text headers under one shared prefix, with texts made one line, cut to their bounds, and
 * pack keys escaped. ReadDeadLetter goes the other way: it first sorts the headers into ours and
 * the request's, then insists that the whole set is there, and then checks each value, returning
 * the first error it meets. Both directions lean on the same constants and the same reason table,
 * so a change to the format has to be made for writing and reading together. No state is kept
 * between calls.
 */
#include "pkg/kafka/deadletter.h"

#include <array>
#include <limits>

#include "lib/record/print.h"
#include "lib/record/text.h"

namespace kafka {
namespace {

// Stands for the whole header text, not for one item: "wechat,*" is refused.
constexpr std::string_view kEvery = "*";
// Matched as a whole item, while the two prefixes below, colon included, are followed by a pack
// key.
constexpr std::string_view kRelayPush = "wechat";
constexpr std::string_view kPackPush = "push:";
constexpr std::string_view kBroadcastPush = "all:";
// What an error quotes of a bad value at most, so outside input cannot make it long.
constexpr size_t kQuotedBytes = 64;
// Its three bytes count towards the limit in bounded(), so a limit passed there must be at least
// 3.
constexpr std::string_view kCut = "...";

// Searched in both directions, so a name is written and read from one place. A new reason needs an
// entry here, or ReasonName reports it as "unknown".
constexpr std::array<std::pair<Reason, std::string_view>, 4> kReasons = {{
    {Reason::kRefused, "refused"},
    {Reason::kMaxAge, "max_age"},
    {Reason::kUnreadable, "unreadable"},
    {Reason::kUnknown, "unknown"},
}};

// Our headers in the order a record carries them.
constexpr std::array<std::string_view, 9> kOurs = {
    kOriginGroupHeader, kOriginTopicHeader, kOriginPartitionHeader, kOriginOffsetHeader,
    kOriginTimestampHeader, kReasonHeader, kStepHeader, kErrorHeader, kPendingHeader};

// A name shorter than the prefix compares unequal, since substr clips at its end. The match is
// case-sensitive and takes in names under the prefix that kOurs does not list.
bool ours(std::string_view name) { return name.substr(0, kHeaderPrefix.size()) == kHeaderPrefix; }

// The bound counts bytes of the input; the quotes, any escapes and the "..." come on top.
std::string quoted(std::string_view v) {
  if (v.size() <= kQuotedBytes) return record::Sprintf("%q", v);
  size_t end = 0;
  while (end < v.size()) {
    size_t w = record::DecodeRune(v.substr(end)).width;
    // Stops before a character that would cross the bound. With three-byte characters, 21 of them
    // make 63 bytes and the next would make 66, so 63 are quoted.
    if (end + w > kQuotedBytes) break;
    end += w;
  }
  return record::Sprintf("%q", v.substr(0, end)) + std::string(kCut);
}

// The text on one line, at most `limit` bytes, cut at a character boundary and marked so.
std::string bounded(std::string_view text, size_t limit) {
  // Made one line before measuring, because escaping makes text longer: a line break becomes the
  // two characters "\n".
  std::string line = record::OneLine(text);
  if (line.size() <= limit) return line;
  size_t end = 0;
  while (end < line.size()) {
    size_t w = record::DecodeRune(std::string_view(line).substr(end)).width;
    // Keeps room for the mark, so the result with it stays within the limit. At a limit of 64, 200
    // one-byte characters become 61 plus "...".
    if (end + w > limit - kCut.size()) break;
    end += w;
  }
  line.resize(end);
  line += kCut;
  return line;
}

// A pack key inside the pending list: the separator, "%" and control characters as "%XX".
void appendEscaped(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned matters: as negative chars, the bytes of multi-byte characters would pass the test
  // below 0x20 and index outside kHex.
  for (unsigned char c : key) {
    if (c == ',' || c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Undoes appendEscaped, but accepts more than that writes: any byte may come escaped, and a raw
// control character is taken as it is. On failure the error quotes the key as it arrived, still
// escaped.
record::Result<std::string> unescaped(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '%') {
      out += key[i];
      continue;
    }
    uint8_t byte = 0;
    // The length test comes first, so the two digits exist when they are cut out. In "a%2" the "%"
    // is at 1 and two bytes remain where three are needed.
    if (key.size() - i < 3 ||
        record::ParseDigits(key.substr(i + 1, 2), byte, 16) != record::NumError::kNone) {
      return record::Error(record::Sprintf("pack key %s: %% without two hex digits", quoted(key)));
    }
    out += static_cast<char>(byte);
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return out;
}

record::Error headerError(std::string_view name, const std::string& what) {
  return record::Error(record::Sprintf("dead letter header %s: %s", name, what));
}

// Parses at the width of T, so 2147483648 is refused for an int32_t instead of wrapping. `out` is
// written on success alone.
template <class T>
record::Error number(std::string_view name, std::string_view text, T min, T& out) {
  T v = 0;
  // A minus sign is allowed to parse so that `min` decides: "-1" passes for a timestamp and fails
  // for a partition. "+5" fails in the parsing.
  if (record::ParseInt(text, v, record::Sign::kMinusOnly) != record::NumError::kNone || v < min) {
    return headerError(name, record::Sprintf("%s is not a number from %d", quoted(text),
                                             static_cast<int64_t>(min)));
  }
  out = v;
  return {};
}

record::Error name(std::string_view header, std::string_view text, std::string& out) {
  if (text.empty()) return headerError(header, "empty");
  if (text.size() > kMaxNameBytes) {
    return headerError(header, record::Sprintf("longer than %d bytes", kMaxNameBytes));
  }
  out = text;
  return {};
}

// Unlike name(), accepts an empty text. It refuses a long one instead of cutting it, since
// DeadLetterRecord has already cut what it wrote.
record::Error boundedText(std::string_view header, std::string_view text, size_t limit,
                          std::string& out) {
  if (text.size() > limit) return headerError(header, record::Sprintf("longer than %d bytes", limit));
  out = text;
  return {};
}

}  // namespace

std::string_view ReasonName(Reason reason) {
  for (const auto& [r, n] : kReasons) {
    if (r == reason) return n;
  }
  return "unknown";
}

std::optional<Reason> ReasonNamed(std::string_view name) {
  for (const auto& [r, n] : kReasons) {
    if (n == name) return r;
  }
  return std::nullopt;
}

// Every wins: the other fields are then ignored. Otherwise the order is relay, packs, broadcasts,
// each list in its own order, and nothing pending gives an empty text.
std::string PendingText(const PendingPushes& pending) {
  if (pending.Every) return std::string(kEvery);
  std::string out;
  auto add = [&out](std::string_view prefix, std::string_view key) {
    // Non-empty output means an item came before, because each item adds at least its prefix.
    if (!out.empty()) out += ',';
    out += prefix;
    appendEscaped(out, key);
  };
  if (pending.Relay) add(kRelayPush, "");
  for (const std::string& key : pending.Packs) add(kPackPush, key);
  for (const std::string& key : pending.Broadcasts) add(kBroadcastPush, key);
  return out;
}

record::Result<PendingPushes> ParsePending(std::string_view text) {
  PendingPushes out;
  if (text == kEvery) {
    out.Every = true;
    return out;
  }
  // Without this return the loop would see one empty item and refuse it as an unknown kind.
  if (text.empty()) return out;
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Counted before the item is parsed, so a long list stops at item 1025 whatever that item
    // holds.
    if (++count > kMaxPendingPushes) {
      return headerError(kPendingHeader, record::Sprintf("more than %d pushes", kMaxPendingPushes));
    }
    // Stays null for the relay, which has no key to decode. Repeated pack keys are kept, while a
    // second "wechat" is an error.
    std::vector<std::string>* list = nullptr;
    std::string_view key;
    if (item == kRelayPush) {
      if (out.Relay) return headerError(kPendingHeader, "wechat named twice");
      out.Relay = true;
    } else if (item.substr(0, kPackPush.size()) == kPackPush) {
      list = &out.Packs;
      key = item.substr(kPackPush.size());
    } else if (item.substr(0, kBroadcastPush.size()) == kBroadcastPush) {
      list = &out.Broadcasts;
      key = item.substr(kBroadcastPush.size());
    } else {
      return headerError(kPendingHeader,
                         record::Sprintf("%s is none of wechat, push:KEY, all:KEY", quoted(item)));
    }
    if (list != nullptr) {
      auto plain = unescaped(key);
      if (!plain.ok()) return headerError(kPendingHeader, plain.error().text());
      // Measured after unescaping: a key of 128 commas takes 384 bytes in the header and still
      // fits.
      if (plain->empty() || plain->size() > kMaxPackKeyBytes) {
        return headerError(kPendingHeader,
                           record::Sprintf("%s: a pack key has 1 to %d bytes", quoted(item),
                                           kMaxPackKeyBytes));
      }
      list->push_back(std::move(*plain));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Message DeadLetterRecord(const DeadLetter& letter, std::string topic) {
  Message m;
  m.Topic = std::move(topic);
  // The record has no place in the topic yet; where the request was read goes into the headers
  // below.
  m.Partition = -1;
  m.Offset = -1;
  m.Key = letter.Key;
  m.Value = letter.Value;
  // Group and topic go in unchecked, so the caller must keep them between 1 and 255 bytes for
  // ReadDeadLetter to accept the record.
  m.Headers = {
      {std::string(kOriginGroupHeader), letter.Group},
      {std::string(kOriginTopicHeader), letter.Topic},
      {std::string(kOriginPartitionHeader), std::to_string(letter.Partition)},
      {std::string(kOriginOffsetHeader), std::to_string(letter.Offset)},
      {std::string(kOriginTimestampHeader), std::to_string(letter.Timestamp)},
      {std::string(kReasonHeader), std::string(ReasonName(letter.Why))},
      {std::string(kStepHeader), bounded(letter.Step, kMaxStepBytes)},
      {std::string(kErrorHeader), bounded(letter.Error, kMaxErrorBytes)},
      {std::string(kPendingHeader), PendingText(letter.Pending)},
  };
  // Copying one of our headers here would put it in the record twice, which ReadDeadLetter
  // refuses.
  for (const auto& header : letter.Headers) {
    if (!ours(header.first)) m.Headers.push_back(header);
  }
  return m;
}

// One header under the prefix is enough, so true does not promise that ReadDeadLetter succeeds.
bool CarriesDeadLetter(const Message& record) {
  for (const auto& header : record.Headers) {
    if (ours(header.first)) return true;
  }
  return false;
}

record::Result<DeadLetter> ReadDeadLetter(const Message& record) {
  // The limit includes our nine headers, which leaves 247 for the request's own.
  if (record.Headers.size() > kMaxHeaders) {
    return record::Error(record::Sprintf("dead letter: more than %d headers", kMaxHeaders));
  }
  // Slot i belongs to kOurs[i]. The pointers refer into `record`, which outlives them; null means
  // not seen so far.
  std::array<const std::string*, kOurs.size()> found{};
  DeadLetter letter;
  letter.Key = record.Key;
  letter.Value = record.Value;
  for (const auto& [key, value] : record.Headers) {
    if (!ours(key)) {
      letter.Headers.emplace_back(key, value);
      continue;
    }
    size_t i = 0;
    while (i < kOurs.size() && kOurs[i] != key) ++i;
    // A header of ours this version does not know stays with the request's own: a redrive moves
    // it as it came, and a new dead letter of the request leaves it out with the others of ours.
    if (i == kOurs.size()) {
      letter.Headers.emplace_back(key, value);
      continue;
    }
    if (found[i] != nullptr) return headerError(kOurs[i], "appears twice");
    found[i] = &value;
  }
  for (size_t i = 0; i < kOurs.size(); ++i) {
    if (found[i] == nullptr) return headerError(kOurs[i], "missing");
  }
  // The search has no end check, so `header` must be listed in kOurs. The dereference relies on
  // the loop above having found all nine.
  auto at = [&found](std::string_view header) -> const std::string& {
    size_t i = 0;
    while (kOurs[i] != header) ++i;
    return *found[i];
  };
  if (auto err = name(kOriginGroupHeader, at(kOriginGroupHeader), letter.Group)) return err;
  if (auto err = name(kOriginTopicHeader, at(kOriginTopicHeader), letter.Topic)) return err;
  if (auto err = number<int32_t>(kOriginPartitionHeader, at(kOriginPartitionHeader), 0,
                                 letter.Partition)) {
    return err;
  }
  if (auto err = number<int64_t>(kOriginOffsetHeader, at(kOriginOffsetHeader), 0, letter.Offset)) {
    return err;
  }
  if (auto err = number<int64_t>(kOriginTimestampHeader, at(kOriginTimestampHeader), -1,
                                 letter.Timestamp)) {
    return err;
  }
  const std::string& reason = at(kReasonHeader);
  if (auto r = ReasonNamed(reason)) {
    letter.Why = *r;
  } else {
    return headerError(kReasonHeader, record::Sprintf("%s is none of refused, max_age, "
                                                      "unreadable, unknown",
                                                      quoted(reason)));
  }
  if (auto err = boundedText(kStepHeader, at(kStepHeader), kMaxStepBytes, letter.Step)) return err;
  if (auto err = boundedText(kErrorHeader, at(kErrorHeader), kMaxErrorBytes, letter.Error)) {
    return err;
  }
  auto pending = ParsePending(at(kPendingHeader));
  // Passed on unchanged, because ParsePending already names the header in its errors.
  if (!pending.ok()) return pending.error();
  letter.Pending = std::move(*pending);
  return letter;
}

}  // namespace kafka

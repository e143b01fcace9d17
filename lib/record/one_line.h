// Outside text made fit for one line of ours: control characters escaped, so text with a line
// break cannot start a line that reads as the worker's, and long texts cut to a bounded excerpt
// that still says how long they were. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace record {

// Appends s with every control character except the tab (the C0 range and DEL) written as an
// escape: "\\n", "\\r", or "\\x" and two hex digits ("\\x1b", "\\x00"). A line that carries
// outside text then stays one line of ours: text with a line break cannot start a line that
// reads as the worker's, nor can terminal controls rewrite what is shown. Everything else (UTF-8
// or not) passes as it is, and a text without control characters is copied in one append.
void AppendOneLine(std::string& out, std::string_view s);
std::string OneLine(std::string_view s);
// AppendOneLine in place on what out holds from `from` on; nothing is copied when that part
// holds no control character.
void OneLineFrom(std::string& out, std::size_t from);

// The start of a text for a log line: s itself when it has at most `limit` bytes, otherwise
// its first `limit` bytes (cut before a UTF-8 sequence that would not fit whole) followed by
// "...(N bytes)" with the whole length, so a statement or a list of millions of ids costs a
// line of bounded size and still says how long it was.
inline constexpr std::size_t kExcerptBytes = 512;
std::string Excerpt(std::string_view s, std::size_t limit = kExcerptBytes);

}  // namespace record

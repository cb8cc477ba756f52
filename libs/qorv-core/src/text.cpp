/*
 * UTF-8 checking and repair, plus small text and number helpers. decode_utf8_char is the one
 * decoder: is_valid_utf8 skips ASCII bytes and calls it for the rest, and utf8_lossy runs the same
 * walk to copy good sequences and replace each bad byte. trim, split_lines and split_whitespace
 * return views into the caller's text, which must outlive them. The decimal parsers check every
 * character before from_chars, so whitespace and stray signs are refused.
 */
#include "qorv-core/text.hpp"

#include <charconv>

namespace qorv::core {

std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t pos) {
  // pos must be below text.size(), because text[pos] is read unchecked.
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;  // the smallest value that needs this many bytes
  // The lead byte's high bits give the length and its low bits start the value; for example, 0xC3
  // has the form 110 00011, so the length is 2 and cp starts at 3.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, or 0xF8 and above
  }
  // A sequence cut off by the end of text is invalid, not partly decoded.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms (0xC0 0x80 decodes to 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogate halves are all refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case and need no decoding.
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto c = decode_utf8_char(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view text) {
  // Valid input is copied whole; only invalid input is rebuilt byte by byte.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      out.push_back(text[pos++]);
    } else if (auto c = decode_utf8_char(text, pos)) {
      out.append(text.substr(pos, c->length));
      pos += c->length;
    } else {
      // U+FFFD, encoded in UTF-8. Only one byte is skipped, so a cut-off 0xE2 0x82 at the end
      // gives two replacements, one per byte.
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  // Text made only of chars, or empty text, trims to an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A trailing newline adds no empty last line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps
  // the empty middle line. Empty text gives no lines.
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // Runs of whitespace separate words; leading and trailing whitespace produce no empty words.
  while ((pos = text.find_first_not_of(kAsciiWhitespace, pos)) != std::string_view::npos) {
    auto end = text.find_first_of(kAsciiWhitespace, pos);
    words.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return words;
}

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes only between items; an empty span gives an empty string.
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  // Only digits pass, so "+5", " 5" and "" are refused; from_chars then reports values above
  // 4294967295 as out of range.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  // The sign is dropped only for the digit check: "-" alone leaves nothing, and "+-5" leaves a
  // non-digit, so both are refused.
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes the "-" itself (so the most negative value parses) but
  // not a "+".
  const char* begin = text.starts_with('+') ? text.data() + 1 : text.data();
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<HostPort> split_host_port(std::string_view text) {
  // A bracketed host must be followed directly by ':': "[::1]:80" gives host "::1" and port "80",
  // with the flag set to true.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(close + 2), true};
  }
  // Without brackets the last colon splits, and a colon left in the host is refused, so "::1:80"
  // does not split. "host:" gives an empty port.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1), false};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change. The bytes of multibyte UTF-8 sequences are all 0x80 or above and
  // stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qorv::core

// Escaping untrusted text for the terminal, byte by byte.
#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

namespace {

using velmoran_access::cli::escape_control;

TEST(EscapeControl, MakesEveryControlVisibleAndKeepsTheRest) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},
      {"report 2024.pdf ~!@#$%^&*()[]{}\\x1b", "report 2024.pdf ~!@#$%^&*()[]{}\\x1b"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0\xef\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0\xef\xbf\xbf"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"a\tb\nc\rd"sv, "a\\x09b\\x0ac\\x0dd"},
      {"nul\0inside"sv, "nul\\x00inside"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\u0080\\u009b2J\\u009f"},
      // Characters that make a name read as another, or show nothing.
      {"invoice\xe2\x80\xae"
       "fdp.sh",
       "invoice\\u202efdp.sh"},
      {"a\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa8\xd8\x9c\xe2\x81\xa6z",
       "a\\u200b\\ufeff\\u2028\\u061c\\u2066z"},
      // Every other invisible character: default-ignorable code points, format
      // characters, the Hangul fillers, the blank braille pattern; above
      // U+FFFF with eight digits.
      {"a\xc2\xad"
       "b",
       "a\\u00adb"},
      {"c\xcd\x8f"
       "d",
       "c\\u034fd"},
      {"\xe1\x85\x9f"
       "e",
       "\\u115fe"},
      {"f\xe1\xa0\x8eg", "f\\u180eg"},
      {"a\xe2\x81\xa2"
       "b.txt",
       "a\\u2062b.txt"},
      {"\xe2\x81\xaah", "\\u206ah"},
      {"i\xe3\x85\xa4j", "i\\u3164j"},
      {"k\xef\xb8\x8fl", "k\\ufe0fl"},
      {"m\xef\xbf\xb9n", "m\\ufff9n"},
      {"o\xf0\x9d\x85\xb3p", "o\\U0001d173p"},
      {"flag\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf", "flag\\U000e0067\\U000e007f"},
      {"q\xe2\xa0\x80r", "q\\u2800r"},
      // Ill-formed UTF-8, byte by byte: a lone C1 byte, a cut sequence, an
      // overlong form, a surrogate, a code point above U+10FFFF, a stray continuation.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"ab\xe2\x82", "ab\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\x80\xc3\xa9", "\\x80\xc3\xa9"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(escape_control(input), expected)
        << "input: " << testing::PrintToString(std::string(input));
  }
}

}  // namespace

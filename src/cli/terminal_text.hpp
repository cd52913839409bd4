// Untrusted text (header values, archive entry names, paths, messages that
// quote them) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace velmoran_access::cli {

// Replaces every byte or character a terminal could act on with a visible
// escape, so a document cannot set the window title, recolour or erase lines:
// - C0 controls (U+0000 to U+001F, tab and line feed included) and DEL (U+007F)
//   become "\xNN" (two lower-case hex digits);
// - C1 controls (U+0080 to U+009F, encoded as C2 80 to C2 9F) become "\u00NN";
// - characters that hide or disguise the text around them (line and
//   paragraph separators, bidirectional controls, invisible characters: see
//   is_disguising) become "\uNNNN", or "\UNNNNNNNN" above U+FFFF (see
//   escaped_code_point), so "invoice\u202efdp.sh" shows as such;
// - bytes that are not part of well-formed UTF-8 become "\xNN" as well (NN is
//   then 80 or above, so they never look like an escaped C0 control): some
//   terminals read a lone 0x9B as a control sequence introducer.
// Everything else, backslashes included, is copied unchanged: text without
// these and ill-formed bytes comes back byte for byte.
std::string escape_control(std::string_view text);

// A code point as the escapes above write it: "\u" and four lower-case hex
// digits, or "\U" and eight above U+FFFF.
std::string escaped_code_point(char32_t c);

}  // namespace velmoran_access::cli

// File names recorded in documents and the output name each gives, the same
// on every face: the command line and the window write the same name or
// refuse the same ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrin_core/utils/files.hpp"

namespace velmoran_test {

struct RecordedName {
  std::string recorded;
  std::optional<std::string> written;  // nullopt: refused, the user names the output
  std::optional<tavrin_core::utils::NameRefusal> refusal;  // the rule that refuses it
};

inline const std::vector<RecordedName>& recorded_names() {
  using R = tavrin_core::utils::NameRefusal;
  static const std::vector<RecordedName> rows = {
      {"report.pdf", "report.pdf", std::nullopt},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt",
       std::nullopt},
      {"../../evil/x.txt", "x.txt", std::nullopt},
      {"folder/", "folder", std::nullopt},
      {"a/./b/.", "b", std::nullopt},
      // Blanks inside a name are seen; a character above U+FFFF is no trick.
      {"two  spaces\xc2\xa0inside.txt", "two  spaces\xc2\xa0inside.txt", std::nullopt},
      {"smile \xf0\x9f\x98\x80.txt", "smile \xf0\x9f\x98\x80.txt", std::nullopt},
      // Nothing left once the folders are dropped.
      {"", std::nullopt, R::NoName},
      {"..", std::nullopt, R::NoName},
      {"a/..", std::nullopt, R::NoName},
      {"/", std::nullopt, R::NoName},
      // Hidden names would take effect unseen.
      {".bashrc", std::nullopt, R::Hidden},
      {"a/.profile", std::nullopt, R::Hidden},
      // Controls hide or cut short the name really written.
      {"red\x1b[31m.txt", std::nullopt, R::Control},
      {"tab\there", std::nullopt, R::Control},
      {"del\x7f", std::nullopt, R::Control},
      {"c1\xc2\x9b.txt", std::nullopt, R::Control},
      // Bidirectional controls make a name read as another: "invoice\u202Efdp.sh".
      {"invoice\xe2\x80\xae"
       "fdp.sh",
       std::nullopt, R::Disguising},
      {"mark\xe2\x80\x8f.txt", std::nullopt, R::Disguising},
      {"isolate\xe2\x81\xa6x\xe2\x81\xa9.txt", std::nullopt, R::Disguising},
      {"arabic\xd8\x9c.txt", std::nullopt, R::Disguising},
      // Invisible characters: "a\u2062b.txt" shows as "ab.txt".
      {"zero\xe2\x80\x8bwidth.txt", std::nullopt, R::Disguising},
      {"joiner\xe2\x81\xa0.txt", std::nullopt, R::Disguising},
      {"bom\xef\xbb\xbf.txt", std::nullopt, R::Disguising},
      {"soft\xc2\xad"
       "hyphen.txt",
       std::nullopt, R::Disguising},
      {"a\xe2\x81\xa2"
       "b.txt",
       std::nullopt, R::Disguising},
      {"select\xef\xb8\x8f.txt", std::nullopt, R::Disguising},
      {"anchor\xef\xbf\xb9.txt", std::nullopt, R::Disguising},
      {"beam\xf0\x9d\x85\xb3.txt", std::nullopt, R::Disguising},
      {"tag\xf3\xa0\x81\xa7.txt", std::nullopt, R::Disguising},
      // Characters that show as blank space: the Hangul fillers, the blank braille pattern.
      {"filler\xe3\x85\xa4.txt", std::nullopt, R::Disguising},
      {"\xe1\x85\x9f.txt", std::nullopt, R::Disguising},
      {"braille\xe2\xa0\x80.txt", std::nullopt, R::Disguising},
      // Separators break the line the name is shown on.
      {"line\xe2\x80\xa8sep.txt", std::nullopt, R::LineBreak},
      {"para\xe2\x80\xa9sep.txt", std::nullopt, R::LineBreak},
      // A blank at the end is not seen: "report.pdf " is not "report.pdf".
      {"report.pdf ", std::nullopt, R::TrailingBlank},
      {"report.pdf\xe3\x80\x80", std::nullopt, R::TrailingBlank},
      {"dir/report.pdf\xc2\xa0", std::nullopt, R::TrailingBlank},
  };
  return rows;
}

}  // namespace velmoran_test

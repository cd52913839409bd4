// File names recorded in documents and the output name each gives, the same
// on every face: the command line and the window write the same name or
// refuse the same ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmoran_test {

struct RecordedName {
  std::string recorded;
  std::optional<std::string> written;  // nullopt: refused, the user names the output
};

inline const std::vector<RecordedName>& recorded_names() {
  static const std::vector<RecordedName> rows = {
      {"report.pdf", "report.pdf"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"../../evil/x.txt", "x.txt"},
      {"folder/", "folder"},
      {"a/./b/.", "b"},
      // Nothing left once the folders are dropped.
      {"", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      // Hidden names would take effect unseen.
      {".bashrc", std::nullopt},
      {"a/.profile", std::nullopt},
      // Controls hide or cut short the name really written.
      {"red\x1b[31m.txt", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\xc2\x9b.txt", std::nullopt},
      // Bidirectional controls make a name read as another: "invoice\u202Efdp.sh".
      {"invoice\xe2\x80\xae"
       "fdp.sh",
       std::nullopt},
      {"mark\xe2\x80\x8f.txt", std::nullopt},
      {"isolate\xe2\x81\xa6x\xe2\x81\xa9.txt", std::nullopt},
      {"arabic\xd8\x9c.txt", std::nullopt},
      // Invisible characters and separators.
      {"zero\xe2\x80\x8bwidth.txt", std::nullopt},
      {"joiner\xe2\x81\xa0.txt", std::nullopt},
      {"bom\xef\xbb\xbf.txt", std::nullopt},
      {"line\xe2\x80\xa8sep.txt", std::nullopt},
      {"para\xe2\x80\xa9sep.txt", std::nullopt},
  };
  return rows;
}

}  // namespace velmoran_test

// The command-line definition: usage errors, help and version, streams and statuses.
#include <gtest/gtest.h>

#include "cli/cli_support.hpp"

namespace {

using velmoran_test::run_cli;
using velmoran_test::TempDir;

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    const char* mentions;  // part of the parser's message
  };
  const Row rows[] = {
      {{""}, ""},
      {{"frobnicate"}, ""},
      {{"info"}, "FILE"},
      {{"info", "-i", "doc.cry"}, "-i"},
      {{"info", "doc.cry", "extra.cry"}, ""},
      {{"info", "--version"}, ""},
      {{"decrypt", "doc.cry"}, ""},
      {{"decrypt"}, "--input"},
      {{"decrypt", "-i"}, "--input"},
      {{"decrypt", "-i", "doc.cry", "--unknown"}, "--unknown"},
      {{"decrypt", "-i", "doc.cry", "-f=yes"}, ""},
      {{"info", "doc\xff.cry"}, "UTF-8"},
      // The parser names what it did not expect.
      {{"--bogus"}, "--bogus"},
      {{"--bogus", "info", "doc.cry"}, "--bogus"},
      {{"info", "doc.cry", "--bogus"}, "--bogus"},
      {{"decrypt", "-i", "doc.cry", "--bogus=3"}, "--bogus=3"},
      {{"frobnicate"}, "frobnicate"},
      {{"missing.cry"}, "missing.cry"},
      {{"\x1b[2J"}, "\\x1b[2J"},
      {{"decrypt", "-i", "doc.cry", "-p", "x", "--password-file", "pw"}, "--password"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    const auto result = run_cli(row.args, dir.path(), dir.path());
    const std::string label =
        row.args.empty() ? "" : row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : "");
    EXPECT_EQ(result.status, 2) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_NE(result.err, "") << label;
    EXPECT_NE(result.err.find(row.mentions), std::string::npos) << label << ": " << result.err;
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  TempDir dir;
  const auto version = run_cli({"--version"}, dir.path(), dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "velmoran-access 1.0.0\n");
  EXPECT_EQ(version.err, "");

  const auto top = run_cli({"--help"}, dir.path(), dir.path());
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  for (const char* text :
       {"Velmoran Access - Decrypt .tavrin files (.cry or .zip)", "Decrypt a .cry or .zip file",
        "Display information about a .cry or .zip file (without decrypting)",
        "Supports modes: Password (PBKDF2/Argon2id) and Certificate (X.509)."}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }
  EXPECT_LT(top.out.find("decrypt"), top.out.find("info  "));  // commands in their order

  const auto decrypt = run_cli({"decrypt", "-h"}, dir.path(), dir.path());
  EXPECT_EQ(decrypt.status, 0);
  const std::string& d = decrypt.out;
  const std::vector<std::string> in_order = {
      "-i,--input FILE",
      "Encrypted file to decrypt (.cry or .zip)",
      "-o,--output FILE",
      "Output decrypted file (uses original filename from .cry if not specified)",
      "-p,--password PASSWORD",
      "Password (will be prompted securely if not provided). Other users of this computer can "
      "read it in the process list: prefer the prompt or --password-file",
      "--password-file FILE",
      "Read the password from the first line of FILE (- for standard input)",
      "-f,--force",
      "Force overwrite if output file already exists",
      "-v,--verbose",
      "Verbose mode (show details)"};
  std::size_t at = 0;
  for (const auto& text : in_order) {
    const auto found = d.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << d;
    at = found;
  }

  const auto info = run_cli({"info", "--help"}, dir.path(), dir.path());
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Encrypted file to analyze (.cry or .zip)"), std::string::npos);
  EXPECT_NE(info.out.find("Verbose mode (show all details)"), std::string::npos);
  EXPECT_NE(info.out.find("--json"), std::string::npos);
}

TEST(CommandLine, ADocumentWithoutACommandGetsTheCommandsThatWork) {
  TempDir dir;
  velmoran_test::write_file(dir / "doc.cry", "{}");
  velmoran_test::write_file(dir / "Old Report.ZIP", "PK");
  velmoran_test::write_file(dir / "it's.cry", "{}");
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"doc.cry"}, "doc.cry"},
      {{"doc.cry", "-v"}, "doc.cry"},
      {{"Old Report.ZIP"}, "'Old Report.ZIP'"},
      {{"it's.cry"}, "'it'\\''s.cry'"},
  };
  for (const auto& [args, shown] : rows) {
    const auto result = run_cli(args, dir.path(), dir.path());
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err, "A command is needed before the file name. To describe or decrypt " +
                              shown + ", run:\n  velmoran-access info " + shown +
                              "\n  velmoran-access decrypt -i " + shown + "\n")
        << args[0];
  }
}

TEST(CommandLine, FailedCommandPrintsOneErrorLineWithStatusOne) {
  TempDir dir;
  velmoran_test::write_file(dir / "broken.cry", "{not json");
  const auto result = run_cli({"info", "broken.cry"}, dir.path(), dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Failed to read .cry file\n");
}

}  // namespace

// The command-line definition: usage errors, help and version, streams and statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/cli_support.hpp"
#include "support/test_encrypter.hpp"

namespace {

using velmoran_test::run_cli;
using velmoran_test::TempDir;

// Each row must be turned down by the parser itself: status 2, nothing on standard output and a
// message on standard error.
TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    // An empty string is found in any text, so such a row checks only the status and the two
    // streams.
    const char* mentions;  // part of the parser's message
  };
  // Two rows hold raw bytes. 0xFF cannot occur in UTF-8, so that name must be refused as text. The
  // escape character must come back spelled out as the four characters \x1b, so that the message
  // cannot send control sequences to the terminal.
  const Row rows[] = {
      {{""}, ""},
      {{"frobnicate"}, ""},
      {{"info"}, "FILE"},
      {{"info", "-i", "doc.cry"}, "-i"},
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
  // The directory stays empty: doc.cry is never created. A missing input ends with status 1, so
  // status 2 shows that the arguments were judged before the file was looked for.
  TempDir dir;
  for (const auto& row : rows) {
    const auto result = run_cli(row.args, dir.path(), dir.path());
    const std::string label =
        row.args.empty() ? "" : row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : "");
    EXPECT_EQ(result.status, 2) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_NE(result.err, "") << label;
    // The needle may stand anywhere in the message, which leaves its wording free to change around
    // it.
    EXPECT_NE(result.err.find(row.mentions), std::string::npos) << label << ": " << result.err;
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  TempDir dir;
  const auto version = run_cli({"--version"}, dir.path(), dir.path());
  EXPECT_EQ(version.status, 0);
  // Compared whole, so a new version number has to be changed here too.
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
  // The two spaces match the padded name in the command list and not the "info" inside
  // "information".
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
  // Each search starts where the previous text was found, so the texts must appear in the order of
  // the list and not merely be present. The password description itself mentions --password-file;
  // the needle with " FILE" after it picks out the option's own entry.
  std::size_t at = 0;
  for (const auto& text : in_order) {
    const auto found = d.find(text, at);
    // ASSERT stops at the first text that is missing, because a search starting from npos would
    // make every later one fail as well.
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
  // The second member is the name as it must be typed in a shell. A plain name stays bare and a
  // space calls for single quotes. An apostrophe cannot stand inside those, so it's.cry closes the
  // quotes, adds an escaped apostrophe and opens them again: 'it'\''s.cry'.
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
    // The whole message is compared, so the quoted name must appear the same way in the sentence
    // and in both suggested commands.
    EXPECT_EQ(result.err, "A command is needed before the file name. To describe or decrypt " +
                              shown + ", run:\n  velmoran-access info " + shown +
                              "\n  velmoran-access decrypt -i " + shown + "\n")
        << args[0];
  }
}

TEST(CommandLine, FailedCommandPrintsOneErrorLineWithStatusOne) {
  TempDir dir;
  // The file exists and can be read but does not parse. That is a failure of the command, status
  // 1, and not a usage error, status 2.
  velmoran_test::write_file(dir / "broken.cry", "{not json");
  const auto result = run_cli({"info", "broken.cry"}, dir.path(), dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Failed to read .cry file\n");
}

// A small document that every test here can decrypt quickly.
void write_document(const std::filesystem::path& path, std::string file_name = "document.txt") {
  // No password is set here, so the tests that decrypt pass "correct horse" and rely on the
  // helper's default. The file name matters too: decrypt writes to it when no -o is given.
  velmoran_test::EncryptOptions o;
  o.kdf = velmoran_test::TestKdf::Argon2id;
  o.salt = velmoran_test::TestBytes(16, 0x42);
  o.plaintext = "plain";
  o.file_name = std::move(file_name);
  velmoran_test::encrypt_document(o).write_to(path);
}

// One run of the program, described as data so that a table can hold it. Rows use designated
// initializers, which must follow the order of these fields.
struct Invocation {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> stdout_file = std::nullopt;
  std::vector<std::pair<std::string, std::string>> env = {};
  bool unprivileged = false;  // without the power to write where permissions forbid it
};

velmoran_test::RunResult run(const Invocation& r, const TempDir& dir) {
  std::vector<std::string> argv;
  // Only root needs the wrapper: an ordinary user is already refused by the permissions, and
  // dropping capabilities from the bounding set itself takes privilege. The "--" ends setpriv's
  // own options, so those of the program pass through untouched.
  if (r.unprivileged && ::geteuid() == 0) {
    // Root writes into read-only folders; without these capabilities it is refused too.
    argv = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  argv.push_back(velmoran_test::program_path().string());
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  velmoran_test::RunOptions options;
  options.cwd = dir.path();
  options.env = r.env;
  options.env.emplace_back("TMPDIR", dir.path().string());
  options.stdout_file = r.stdout_file;
  return velmoran_test::run_program(argv, options);
}

// What standard error holds after a failure: its line, and its cause (if any) below.
std::string error_lines(const std::string& message, const char* cause) {
  std::string text = "Error: " + message + "\n";
  // Callers compare the result with all of standard error, so an extra line fails them. For
  // "Failed to read .cry file" and "Is a directory" it gives "Error: Failed to read .cry file",
  // then "  Cause: Is a directory", each ending in a newline.
  if (cause != nullptr) text += std::string("  Cause: ") + cause + "\n";
  return text;
}

// Output that never arrives is a failure, whatever printed it.
TEST(CommandLine, StandardOutputThatCannotBeWrittenFailsTheCommand) {
  TempDir dir;
  write_document(dir / "doc.cry");
  // Its description is larger than the output buffer: the very first write fails.
  write_document(dir / "long.cry", std::string(20000, 'n') + ".txt");
  // This command runs twice in the same directory, with and without -v, and -f keeps an output
  // file from the first run from stopping the second.
  const std::vector<std::string> decrypt{"decrypt", "-i", "doc.cry", "-p", "correct horse", "-f"};
  const std::vector<std::vector<std::string>> commands = {
      {"--version"},
      {"--help"},
      {"info", "--help"},
      {"info", "doc.cry"},
      {"info", "doc.cry", "--json"},
      {"info", "long.cry", "--json"},
      decrypt,
  };
  // The arguments are taken by value, so the added flag does not reach the shared decrypt list.
  const auto with = [](std::vector<std::string> args, const char* extra) {
    args.emplace_back(extra);
    return args;
  };
  struct Row {
    Invocation run;
    const char* cause;  // shown with -v
  };
  std::vector<Row> rows;
  // /dev/full can be opened like any file, but writing to it fails with ENOSPC. Short output may
  // sit in a buffer until a final flush, so these rows also cover a failure that shows up only at
  // the end.
  for (const auto& args : commands) {
    rows.push_back({{.args = args, .stdout_file = "/dev/full"}, nullptr});
  }
  rows.push_back({{.args = with({"info", "doc.cry"}, "-v"), .stdout_file = "/dev/full"},
                  "No space left on device"});
  rows.push_back({{.args = with({"info", "long.cry", "--json"}, "-v"), .stdout_file = "/dev/full"},
                  "No space left on device"});
  rows.push_back(
      {{.args = with(decrypt, "-v"), .stdout_file = "/dev/full"}, "No space left on device"});

  for (const auto& row : rows) {
    const auto result = run(row.run, dir);
    std::string label;
    for (const auto& a : row.run.args) label += a.substr(0, 20) + " ";
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.err, error_lines("Failed to write to standard output", row.cause)) << label;
  }
}

// With -v a failure shows its reason on a second line; without it the one
// line stays as it was.
TEST(CommandLine, VerboseShowsTheCauseOfAFailure) {
  TempDir dir;
  write_document(dir / "doc.cry");
  velmoran_test::write_file(dir / "broken.cry", "{not json");
  std::filesystem::create_directory(dir / "folder.cry");
  std::filesystem::create_directory(dir / "locked");
  // Mode 0500 lets the owner list and enter the folder but not create files in it. The listing at
  // the end of the test still works for that reason.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
  // The environment carries text, so the errno value is passed as a decimal string. The row using
  // it expects the matching system message, "No space left on device".
  const auto full_disk =
      velmoran_test::fault_environment({{"VELMORAN_FAULT_CALL", "write"},
                                        {"VELMORAN_FAULT_AT", "1"},
                                        {"VELMORAN_FAULT_ERRNO", std::to_string(ENOSPC)}});
  struct Row {
    const char* name;
    Invocation run;
    std::string message;
    const char* cause;  // nullptr: the failure has none, and -v adds nothing
  };
  // Most causes are the system's text for an errno value. A directory can be opened for reading
  // and fails only when read, hence "Is a directory"; opening the terminal without having one
  // gives "No such device or address". The broken document fails in parsing, where there is no
  // errno, so its cause is the parser's error name.
  const Row rows[] = {
      {"read-only folder",
       {.args = {"decrypt", "-i", "doc.cry", "-p", "correct horse", "-o", "locked/plain.txt"},
        .unprivileged = true},
       "Failed to write file: locked/plain.txt",
       "Permission denied"},
      {"full file system",
       {.args = {"decrypt", "-i", "doc.cry", "-p", "correct horse"}, .env = full_disk},
       "Failed to write file: document.txt",
       "No space left on device"},
      {"missing password file",
       {.args = {"decrypt", "-i", "doc.cry", "--password-file", "missing.txt"}},
       "Failed to read password file: missing.txt",
       "No such file or directory"},
      {"folder named as the document (info)",
       {.args = {"info", "folder.cry"}},
       "Failed to read .cry file",
       "Is a directory"},
      {"folder named as the document (decrypt)",
       {.args = {"decrypt", "-i", "folder.cry", "-p", "correct horse"}},
       "Failed to read .cry file",
       "Is a directory"},
      {"not a document",
       {.args = {"info", "broken.cry"}},
       "Failed to read .cry file",
       "JSONDecoding"},
      {"no terminal for the prompt",
       {.args = {"decrypt", "-i", "doc.cry"}},
       "Failed to read password",
       "No such device or address"},
      {"missing input", {.args = {"info", "missing.cry"}}, "File not found: missing.cry", nullptr},
  };
  // Every row runs twice in the same directory, first plain and then with -v. The first line must
  // be the same both times; only the cause may be added.
  for (const auto& row : rows) {
    const auto plain = run(row.run, dir);
    EXPECT_EQ(plain.status, 1) << row.name;
    EXPECT_EQ(plain.err, error_lines(row.message, nullptr)) << row.name;

    Invocation verbose = row.run;
    verbose.args.emplace_back("-v");
    const auto shown = run(verbose, dir);
    EXPECT_EQ(shown.status, 1) << row.name;
    EXPECT_EQ(shown.err, error_lines(row.message, row.cause)) << row.name;
  }
  // After all sixteen runs no output may remain, neither in the locked folder nor under the
  // document's own name, not even an empty or partial file from the failed write.
  EXPECT_EQ(velmoran_test::listing(dir / "locked"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir / "document.txt"));
}

}  // namespace

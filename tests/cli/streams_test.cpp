// The command line as a filter and over many documents: standard input and
// output, `check`, several inputs in one run, JSON Lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_support.hpp"
#include "support/test_encrypter.hpp"

namespace {

namespace fs = std::filesystem;
using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::listing;
using velmoran_test::read_file;
using velmoran_test::RunOptions;
using velmoran_test::TempDir;

// Sizes and damage offsets are given in it because a streamed body is verified in parts of this
// length: a body of 2 * mib + 5 has two full parts and a last one of 5 bytes.
constexpr std::size_t mib = 1'048'576;

// Builds the options for a document whose plaintext is the same on every run. The multiplier
// spreads the values: byte 0 is 0, byte 1 is 7919 >> 5 = 247, byte 2 is 494, cut to 238. From 8192
// bytes up all 256 byte values occur, NUL and line ends among them, so a stream handled as text
// would show. The password stays at the default of EncryptOptions, which the tests open with
// "correct horse".
EncryptOptions document(DocForm form, std::size_t size, std::string name = "plain.bin") {
  EncryptOptions o;
  o.kdf = velmoran_test::TestKdf::Argon2id;
  o.salt = velmoran_test::TestBytes(16, 0x5a);
  o.form = form;
  o.file_name = std::move(name);
  o.plaintext.resize(size);
  for (std::size_t i = 0; i < size; ++i) o.plaintext[i] = static_cast<char>((i * 7919) >> 5);
  return o;
}

// Runs the program in a work folder of its own with TMPDIR pointing at a second one. With the two
// kept apart, a test can compare the full listing of the work folder while TearDown looks for
// leftovers in the other. GoogleTest makes a new fixture for each test, so no files carry over.
class Streams : public ::testing::Test {
 protected:
  // The program with `args`, standard input from `input` (a file in the work folder).
  velmoran_test::RunResult run(std::vector<std::string> args, const std::string& input = {}) {
    std::vector<std::string> argv{velmoran_test::program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = work.path();
    options.env = {{"TMPDIR", tmp.path().string()}};
    if (!input.empty()) options.stdin_file = work / input;
    return velmoran_test::run_program(argv, options);
  }

  // The same with standard input a pipe that `cat` fills from `input`.
  velmoran_test::RunResult run_piped(const std::vector<std::string>& args,
                                     const std::string& input) {
    // The arguments travel as positional parameters, so one with a space, such as the password,
    // needs no quoting. For {"check", "-"} the script becomes cat "$1" | "$0" "${2}" "${3}". The
    // braces matter from the tenth on, as bash reads "$10" as "$1" followed by a 0. The status is
    // the program's, being the last command of the pipe.
    std::string script = "cat \"$1\" | \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) script += " \"${" + std::to_string(i + 2) + "}\"";
    // The first word after the script becomes "$0" and the next "$1", which is why the program's
    // own arguments are counted from 2 above.
    std::vector<std::string> argv{"/bin/bash", "-c", script, velmoran_test::program_path().string(),
                                  (work / input).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = work.path();
    options.env = {{"TMPDIR", tmp.path().string()}};
    return velmoran_test::run_program(argv, options);
  }

  // A bash command line run in the work folder, the program as "$0".
  velmoran_test::RunResult run_shell(const std::string& command) {
    RunOptions options;
    options.cwd = work.path();
    options.env = {{"TMPDIR", tmp.path().string()}};
    return velmoran_test::run_program(
        {"/bin/bash", "-c", command, velmoran_test::program_path().string()}, options);
  }

  // Runs after a failed expectation too, and before the folders are destroyed. It also covers runs
  // that end by a signal, such as the one a closed pipe ends.
  void TearDown() override {
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "temporary files left behind";
  }

  TempDir work;
  TempDir tmp;
};

TEST_F(Streams, APipeRoundTripsEveryForm) {
  struct Row {
    const char* name;
    EncryptOptions options;
    bool zipped;
  };
  const Row rows[] = {
      {"whole content", document(DocForm::Standard, 1000), false},
      {"chunks in memory", document(DocForm::InMemoryChunked, 3 * mib + 9), false},
      {"body", document(DocForm::Streaming, 2 * mib + 5), false},
      {"body in an archive", document(DocForm::Streaming, mib + 3), true},
  };
  for (const auto& row : rows) {
    velmoran_test::encrypt_document(row.options).write_to(work / "doc.cry");
    std::string input = "doc.cry";
    if (row.zipped) {
      velmoran_test::make_zip(work / "doc.zip", {{"doc.cry", work / "doc.cry"}});
      input = "doc.zip";
    }
    // Nothing here names an output file, so the listing at the end of the test must show doc.cry
    // alone.
    const std::vector<std::string> args{"decrypt", "-i", "-", "-o", "-", "-p", "correct horse"};
    // Standard input as the file itself, and as a pipe (held in a file without a name).
    for (const auto& result : {run(args, input), run_piped(args, input)}) {
      EXPECT_EQ(result.status, 0) << row.name << ": " << result.err;
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
      EXPECT_TRUE(result.out == row.options.plaintext) << row.name;
      // Standard output carries the plaintext, so the success line has to go to standard error; on
      // standard output it would become part of the data.
      EXPECT_EQ(result.err, "Successfully decrypted to standard output\n") << row.name;
    }
    // Removing a file that doesn't exist is no error, so the rows without an archive pass here as
    // well.
    fs::remove(work / "doc.zip");
  }
  EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
}

TEST_F(Streams, StandardOutputHoldsOnlyThePartsThatVerified) {
  const auto options = document(DocForm::Streaming, 2 * mib + 5);
  auto doc = velmoran_test::encrypt_document(options);
  // Flips one bit 10 bytes past the first MiB of the body. The first part still verifies and is
  // written; the second doesn't, so exactly mib bytes are expected although the run fails.
  doc.bytes[doc.header.size() + mib + 10] ^= 1;
  velmoran_test::write_file(work / "doc.cry", doc.bytes);
  const auto result = run({"decrypt", "-i", "doc.cry", "-o", "-", "-p", "correct horse"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out == options.plaintext.substr(0, mib));
  EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
  EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
}

TEST_F(Streams, AReaderThatStopsEarlyEndsTheRunQuietly) {
  // The body must be far larger than a pipe's buffer: the program then still has data to write
  // when head leaves after one byte. A small document could fit in the buffer and the run would
  // end normally.
  velmoran_test::encrypt_document(document(DocForm::Streaming, 3 * mib)).write_to(work / "doc.cry");
  RunOptions options;
  options.cwd = work.path();
  options.env = {{"TMPDIR", tmp.path().string()}};
  const auto result = velmoran_test::run_program(
      {"/bin/bash", "-c",
       "\"$0\" decrypt -i doc.cry -o - -p 'correct horse' 2>err.txt | head -c 1 >/dev/null; "
       "echo \"${PIPESTATUS[0]}\"",
       velmoran_test::program_path().string()},
      options);
  // PIPESTATUS[0] is the program's status, where the pipe's own would be that of head. Bash
  // reports death by a signal as 128 plus its number, and SIGPIPE is 13.
  EXPECT_EQ(result.out, "141\n");  // ended by SIGPIPE, as a filter is
  EXPECT_EQ(read_file(work / "err.txt"), "");
  // The shell made this file, not the program, so it goes before the listing is compared.
  fs::remove(work / "err.txt");
  EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
}

// A standard stream the program was started without is never taken by one of
// its own files (the copy of a piped document, the output): reading the
// missing input or writing the missing output fails as such, and a missing
// or full standard error changes nothing else.
TEST_F(Streams, ClosedStandardStreamsAreNotTakenByTheProgramsFiles) {
  const auto options = document(DocForm::Streaming, 2 * mib + 5);
  velmoran_test::encrypt_document(options).write_to(work / "doc.cry");
  // The line end is not part of the password: the rows that succeed open the document with this
  // file.
  velmoran_test::write_file(work / "pw", "correct horse\n");
  struct Row {
    const char* what;
    std::string command;  // run by bash in the work folder, the program as "$0"
    int status;
    std::string out;
    std::string err;
  };
  // POSIX open() returns the lowest free descriptor, so with standard output closed the first file
  // opened could become descriptor 1 and receive the plaintext. Each redirection applies to the
  // program alone, not to cat. Writes to /dev/full fail with "no space left", which must not
  // change the status or the plaintext.
  const Row rows[] = {
      {"standard output closed", "cat doc.cry | \"$0\" decrypt -i - -o - --password-file pw 1>&-",
       1, "", "Error: Failed to write to standard output\n"},
      {"standard input closed", "\"$0\" decrypt -i - -o out.txt --password-file pw 0<&-", 1, "",
       "Error: Failed to read standard input\n"},
      {"standard error closed", "cat doc.cry | \"$0\" decrypt -i - -o - -v --password-file pw 2>&-",
       0, options.plaintext, ""},
      {"standard error full",
       "cat doc.cry | \"$0\" decrypt -i - -o - -v --password-file pw 2>/dev/full", 0,
       options.plaintext, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = run_shell(row.command);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_TRUE(result.out == row.out) << result.out.size() << " bytes on standard output";
    EXPECT_EQ(result.err, row.err);
    // The row with closed input names out.txt as its output, so this also shows that a failed read
    // leaves no such file.
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "pw"}));
    // Checked per row as well as in TearDown, so that a leftover is reported under the row that
    // made it.
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
  }
}

// A stream that starts like neither a document nor an archive is refused at
// its first bytes: an endless one ends the run at once and fills nothing.
TEST_F(Streams, AStreamThatCannotBeADocumentIsRefusedAtItsFirstBytes) {
  struct Row {
    const char* what;
    std::string command;  // run by bash in the work folder, the program as "$0"
  };
  // The first two inputs never end, so a program that stored its input before judging it would not
  // return. Spaces are a case of their own because JSON text may begin with them: skipping them
  // without a limit would also go on forever. When the program exits, the commands feeding it are
  // ended by the broken pipe.
  const Row rows[] = {
      {"endless zeros", "\"$0\" check - -p x < /dev/zero"},
      {"endless spaces", "yes ' ' | tr -d '\\n' | \"$0\" check - -p x"},
      {"text", "printf 'hello, this is not a document\\n' | \"$0\" check - -p x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = run_shell(row.command);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "Error: -: Failed to read .cry file\n");
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
  }
}

TEST_F(Streams, CheckWritesNothingAndSaysWhyADocumentFails) {
  const auto good = document(DocForm::Streaming, 2 * mib + 5);
  auto doc = velmoran_test::encrypt_document(good);
  doc.write_to(work / "good.cry");
  std::string damaged = doc.bytes;
  damaged[doc.header.size() + mib + 10] ^= 1;
  velmoran_test::write_file(work / "damaged.cry", damaged);
  // Ends exactly where the first part does, so no part is left incomplete and the cut shows only
  // by the parts that are absent.
  velmoran_test::write_file(work / "cut.cry", doc.bytes.substr(0, doc.header.size() + mib));
  auto certificate = document(DocForm::Standard, 10);
  // Describes a document meant for a certificate: with the salt and the key derivation settings
  // removed, a password can't open it, and the error has to name the missing salt.
  certificate.set = {{"/encryptionMode", "CERTIFICATE"}, {"/kewc", {{"recipient", "CN=Ada"}}}};
  certificate.remove = {"/salt", "/pbkdf"};
  velmoran_test::encrypt_document(certificate).write_to(work / "certificate.cry");

  // The first argument must be a document, as it labels the failures below. A row with a password
  // of its own must give --password as the second argument, where the loop looks for it.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_start;
  };
  const Row rows[] = {
      {{"good.cry"}, 0, "OK: good.cry\n", ""},
      {{"good.cry", "--password", "wrong horse"}, 1, "", "Error: good.cry: "},
      {{"damaged.cry"}, 1, "", "Error: damaged.cry: "},
      {{"cut.cry"}, 1, "", "Error: cut.cry: "},
      {{"certificate.cry"}, 1, "", "Error: certificate.cry: Missing salt in .cry file"},
      {{"good.cry", "damaged.cry", "good.cry"},
       1,
       "OK: good.cry\nOK: good.cry\n",
       "Error: damaged.cry: "},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"check"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The size is tested first because a row may hold one argument only. In the row of three
    // documents the second is damaged.cry, so the usual password is added.
    if (row.args.size() < 2 || row.args[1] != "--password") {
      args.insert(args.end(), {"-p", "correct horse"});
    }
    const auto result = run(args);
    EXPECT_EQ(result.status, row.status) << row.args[0];
    EXPECT_EQ(result.out, row.out) << row.args[0];
    EXPECT_TRUE(result.err.starts_with(row.err_start)) << row.args[0] << ": " << result.err;
    // An empty err_start matches any text, so for the good row this count is what shows that no
    // error line was written. The row of three documents has one failure and so one line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), row.status == 0 ? 0 : 1)
        << result.err;
  }
  EXPECT_EQ(listing(work.path()),
            (std::vector<std::string>{"certificate.cry", "cut.cry", "damaged.cry", "good.cry"}));
}

TEST_F(Streams, SeveralDocumentsShareOnePasswordAndGoOnAfterAFailure) {
  velmoran_test::encrypt_document(document(DocForm::Standard, 100, "a.txt"))
      .write_to(work / "a.cry");
  // Stands between two good documents in the command, so b.txt can appear only if the run goes on
  // after the failure.
  velmoran_test::write_file(work / "bad.cry", "not a document");
  velmoran_test::encrypt_document(document(DocForm::Standard, 200, "b.txt"))
      .write_to(work / "b.cry");
  fs::create_directory(work / "out");
  velmoran_test::write_file(work / "pw", "correct horse\n");
  const auto result = run({"decrypt", "-i", "a.cry", "-i", "bad.cry", "-i", "b.cry",
                           "--password-file", "pw", "--output-dir", "out"});
  EXPECT_EQ(result.status, 1);
  // The names come from inside the documents (a.txt), not from the inputs (a.cry). Results and
  // errors are on separate streams, and one failure is enough for status 1.
  EXPECT_EQ(result.out,
            "Successfully decrypted to: out/a.txt\nSuccessfully decrypted to: out/b.txt\n");
  EXPECT_EQ(result.err, "Error: bad.cry: Failed to read .cry file\n");
  EXPECT_EQ(listing(work / "out"), (std::vector<std::string>{"a.txt", "b.txt"}));

  const auto described = run({"info", "a.cry", "b.cry", "--json"});
  EXPECT_EQ(described.status, 0);
  std::istringstream lines(described.out);
  std::vector<std::string> files;
  // Each line is parsed alone, and parse throws on a partial value, so a JSON array or an object
  // spread over several lines would fail here. The order must be that of the arguments, and no
  // password is given.
  for (std::string line; std::getline(lines, line);) {
    files.push_back(nlohmann::json::parse(line)["original_file"]);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace

// Every source gives what the plain file gives: the same answer, the same
// output (a file is published only whole), and nothing in TMPDIR. A pipe
// learns its length only at its end, so a cut body is found there rather than
// before the password; the answer is the same.
TEST_F(Streams, EverySourceGivesWhatAPlainFileGives) {
  enum class Outcome { Good, WrongPassword, DamagedLaterPart, CutShort, ExtraBytes };
  struct Form {
    const char* name;
    DocForm form;
    std::size_t size;
    std::vector<Outcome> outcomes;
  };
  // The outcomes differ by form: the whole document of 1000 bytes has no later part to damage.
  const Form forms[] = {
      {"whole",
       DocForm::Standard,
       1000,
       {Outcome::Good, Outcome::WrongPassword, Outcome::CutShort, Outcome::ExtraBytes}},
      {"chunked content",
       DocForm::InMemoryChunked,
       3 * mib + 9,
       {Outcome::Good, Outcome::DamagedLaterPart, Outcome::CutShort}},
      {"body",
       DocForm::Streaming,
       2 * mib + 5,
       {Outcome::Good, Outcome::WrongPassword, Outcome::DamagedLaterPart, Outcome::CutShort,
        Outcome::ExtraBytes}},
  };
  // The password comes from a shell variable that answer() sets, so one command text serves both
  // passwords.
  const char* decrypt = R"("$0" decrypt -o out.bin -p "$PW")";
  struct Source {
    const char* name;
    const char* archive;  // "stored", "deflated", or none
    std::string command;
  };
  // In the FIFO row cat runs in the background because opening a FIFO for writing blocks until a
  // reader opens it. The status is saved in s before rm replaces it, and the FIFO is removed so
  // that mkfifo works again for the next outcome.
  const Source sources[] = {
      {"pipe", nullptr, std::string("cat doc.cry | ") + decrypt + " -i -"},
      {"FIFO", nullptr,
       std::string("mkfifo f && { cat doc.cry > f & } && ") + decrypt +
           " -i - < f; s=$?; rm f; exit $s"},
      {"stored entry", "stored", std::string(decrypt) + " -i doc.zip"},
      {"deflated entry", "deflated", std::string(decrypt) + " -i doc.zip"},
      {"archive on standard input", "deflated", std::string("cat doc.zip | ") + decrypt + " -i -"},
  };
  const auto outcome_name = [](Outcome o) {
    switch (o) {
      case Outcome::Good:
        return "good";
      case Outcome::WrongPassword:
        return "wrong password";
      case Outcome::DamagedLaterPart:
        return "damaged later part";
      case Outcome::CutShort:
        return "cut short";
      case Outcome::ExtraBytes:
        return "extra bytes";
    }
    return "";
  };
  // Runs one command and gives status, standard output, standard error and the file written, in
  // the order std::get reads them below. No file and an empty file stay distinct. Removing out.bin
  // each time means that a file found belongs to this run.
  const auto answer = [&](const std::string& command, const char* password) {
    // Set as a command of its own: in the prefix form, PW=... program "$PW", bash would expand
    // "$PW" before the assignment takes effect.
    const auto result = run_shell("PW='" + std::string(password) + "' && " + command);
    std::optional<std::string> written;
    if (fs::exists(work / "out.bin")) written = read_file(work / "out.bin");
    fs::remove(work / "out.bin");
    return std::tuple{result.status, result.out, result.err, written};
  };
  for (const auto& form : forms) {
    const auto options = document(form.form, form.size, "out.bin");
    const auto clean = velmoran_test::encrypt_document(options);
    for (const Outcome outcome : form.outcomes) {
      SCOPED_TRACE(std::string(form.name) + ", " + outcome_name(outcome));
      std::string bytes = clean.bytes;
      if (outcome == Outcome::DamagedLaterPart && form.form == DocForm::Streaming) {
        bytes[clean.header.size() + mib + 10] ^= 1;
      } else if (outcome == Outcome::DamagedLaterPart) {
        // A Base64 letter of the second chunk inside `content`.
        const std::size_t at = bytes.find("\"content\":\"") + 11 + (mib + 10) / 3 * 4;
        // The letters start after the 11 characters of the key and its quotes. Four letters encode
        // three bytes, so dividing first gives the start of a group: (1048576 + 10) / 3 * 4 =
        // 1398112, the first letter for bytes mib + 8 to mib + 10. Swapping one letter for another
        // keeps the Base64 valid, so the damage has to be found by verification, not by decoding.
        bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
      } else if (outcome == Outcome::CutShort) {
        // A streamed body keeps its first part and 100 bytes of the second, so a good part is read
        // before the cut is found. The other forms keep half of their bytes.
        bytes.resize(form.form == DocForm::Streaming ? clean.header.size() + mib + 100
                                                     : bytes.size() / 2);
      } else if (outcome == Outcome::ExtraBytes) {
        bytes += "trailing bytes";
      }
      velmoran_test::write_file(work / "doc.cry", bytes);
      const char* password = outcome == Outcome::WrongPassword ? "wrong horse" : "correct horse";
      // The plain file is run first and its answer is the measure for the sources below.
      const auto expected = answer(std::string(decrypt) + " -i doc.cry", password);
      // For a whole document with extra bytes nothing is demanded of the plain file itself, only
      // that the other sources agree with it. For a streamed body extra bytes must fail and leave
      // no output.
      if (outcome == Outcome::Good) {
        EXPECT_EQ(std::get<3>(expected), options.plaintext);
      } else if (outcome != Outcome::ExtraBytes || form.form == DocForm::Streaming) {
        EXPECT_EQ(std::get<0>(expected), 1);
        EXPECT_EQ(std::get<3>(expected), std::nullopt);
      }
      for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        if (source.archive != nullptr) {
          // Built anew for each source that needs it, since the document changes with the outcome
          // and the compression with the source.
          velmoran_test::make_zip(work / "doc.zip", {{"doc.cry", work / "doc.cry"}},
                                  std::string_view(source.archive) == "deflated");
        }
        const auto got = answer(source.command, password);
        EXPECT_EQ(std::get<0>(got), std::get<0>(expected)) << std::get<2>(got);
        EXPECT_EQ(std::get<1>(got), std::get<1>(expected));
        // Equal texts mean that the error for a single input can't name its source, unlike the
        // errors of a run over several documents.
        EXPECT_EQ(std::get<2>(got), std::get<2>(expected));
        EXPECT_TRUE(std::get<3>(got) == std::get<3>(expected));
        fs::remove(work / "doc.zip");
      }
    }
  }
}

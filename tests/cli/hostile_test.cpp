// The command line under signals, hostile outputs and inputs, and on a
// machine without the window module: nothing partial, nothing outside,
// nothing hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/cli_support.hpp"
#include "support/hostile_archives.hpp"
#include "support/recorded_names.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::listing;
using velmoran_test::run_cli;
using velmoran_test::RunOptions;
using velmoran_test::TempDir;
using velmoran_test::TestKdf;

EncryptOptions small_doc(std::string file_name = "plain.txt") {
  EncryptOptions o;
  o.plaintext = "secret text";
  o.file_name = std::move(file_name);
  o.salt = velmoran_test::TestBytes(16, 0x42);
  return o;
}

class Hostile : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "temporary files left behind";
  }
  TempDir work;
  TempDir tmp;
};

// A streaming document of three chunks: its output is written in pieces.
void write_streaming_doc(const fs::path& path) {
  EncryptOptions o = small_doc("out.bin");
  o.form = DocForm::Streaming;
  o.kdf = TestKdf::Argon2id;
  o.plaintext = std::string(3 * 1048576, 'p');
  velmoran_test::encrypt_document(o).write_to(path);
}

// The mode of the file without a name that `pid` holds in `dir` (its pending
// output), or nothing.
std::optional<mode_t> pending_output_mode(pid_t pid, const fs::path& dir) {
  std::error_code error;
  const auto fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& fd : fs::directory_iterator(fds, error)) {
    const auto target = fs::read_symlink(fd.path(), error).string();
    struct stat info {};
    if (!error && target.starts_with(dir.string()) && target.ends_with(" (deleted)") &&
        ::stat(fd.path().c_str(), &info) == 0) {
      return info.st_mode & 07777;
    }
  }
  return std::nullopt;
}

// The program's arguments to decrypt doc.cry quietly, replacing with `force`.
std::vector<std::string> decrypt_doc(bool force) {
  std::vector<std::string> args{velmoran_test::program_path().string(),
                                "decrypt",
                                "-i",
                                "doc.cry",
                                "-p",
                                "correct horse",
                                "-q"};
  if (force) args.emplace_back("-f");
  return args;
}

// Runs in `cwd` with the fault-injection library set up by `settings`.
RunOptions with_faults(const fs::path& cwd, const fs::path& tmp,
                       std::vector<std::pair<std::string, std::string>> settings) {
  settings.emplace_back("TMPDIR", tmp.string());
  RunOptions options;
  options.cwd = cwd;
  options.env = velmoran_test::fault_environment(std::move(settings));
  return options;
}

RunOptions held_at(const fs::path& cwd, const fs::path& tmp, const std::string& call,
                   const std::string& at) {
  return with_faults(
      cwd, tmp,
      {{"VELMORAN_FAULT_CALL", call}, {"VELMORAN_FAULT_AT", at}, {"VELMORAN_FAULT_STOP", "1"}});
}

// A stop request wins until the output is given its name; from then on the
// run completes. The program is held at a known call while the signal arrives.
TEST_F(Hostile, AStopBeforeTheNameLeavesNothingAndAStopAfterItChangesNothing) {
  if (velmoran_test::portable_platform) {
    GTEST_SKIP() << "the cases follow the system calls of the unnamed output file";
  }
  struct Case {
    const char* call;
    const char* at;
    int signal_number;
    bool force;
    bool published;
  };
  const Case cases[] = {
      {"write", "2", SIGINT, false, false},   // between two chunks of the output
      {"fsync", "1", SIGTERM, false, false},  // during the final flush
      {"link", "1", SIGINT, false, true},     // after the last look at the flag
      {"fsync", "2", SIGTERM, false, true},   // while the folder is flushed
      {"link", "1", SIGHUP, true, true},      // replacing: the hidden name is gone too
  };
  write_streaming_doc(work / "doc.cry");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.at + (c.force ? " --force" : ""));
    if (c.force) velmoran_test::write_file(work / "out.bin", "old");
    velmoran_test::RunningProgram run(decrypt_doc(c.force),
                                      held_at(work.path(), tmp.path(), c.call, c.at));
    ASSERT_TRUE(run.wait_until_stopped());
    if (std::string_view(c.call) == "write") {
      EXPECT_EQ(pending_output_mode(run.pid(), fs::canonical(work.path())), 0600U);
    }
    run.send(c.signal_number);
    run.send(SIGCONT);
    const auto result = run.finish();
    if (c.published) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "out.bin"}));
      EXPECT_EQ(fs::file_size(work / "out.bin"), 3U * 1048576);
      fs::remove(work / "out.bin");
    } else {
      EXPECT_EQ(result.status, 128 + c.signal_number) << result.err;
      EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
    }
  }
}

// Every failing write, flush, link, rename or read ends with a clear error and
// leaves nothing: no partial output, and a replaced file untouched.
TEST_F(Hostile, FailingSystemCallsEndWithAnErrorAndLeaveNothing) {
  if (velmoran_test::portable_platform) {
    GTEST_SKIP() << "the cases follow the system calls of the unnamed output file";
  }
  struct Case {
    const char* call;
    const char* at;
    int error;
    bool force;
    const char* message;
  };
  const Case cases[] = {
      {"write", "1", ENOSPC, false, "Error: Failed to write file: out.bin\n"},
      {"write", "3", EFBIG, false, "Error: Failed to write file: out.bin (File too large)\n"},
      {"fsync", "1", EIO, false, "Error: Failed to write file: out.bin\n"},
      {"fsync", "2", EIO, false, "Error: Failed to write file: out.bin\n"},
      {"link", "1", ENOSPC, false, "Error: Failed to write file: out.bin\n"},
      {"link", "1", EIO, true, "Error: Failed to write file: out.bin\n"},
      {"rename", "1", ENOSPC, true, "Error: Failed to write file: out.bin\n"},
      {"read", "1", EIO, false, "Error: Failed to read .cry file\n"},
  };
  write_streaming_doc(work / "doc.cry");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.at + " " + std::strerror(c.error));
    if (c.force) velmoran_test::write_file(work / "out.bin", "old");
    const auto result = velmoran_test::run_program(
        decrypt_doc(c.force), with_faults(work.path(), tmp.path(),
                                          {{"VELMORAN_FAULT_CALL", c.call},
                                           {"VELMORAN_FAULT_AT", c.at},
                                           {"VELMORAN_FAULT_ERRNO", std::to_string(c.error)}}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
    if (c.force) {
      EXPECT_EQ(velmoran_test::read_file(work / "out.bin"), "old");
      fs::remove(work / "out.bin");
    }
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
  }
}

// Without a thread to be had (a thread limit, or memory too short for a
// stack), the work is done on the threads there are: the key's lanes, the
// body's chunks and the copy of an archive's entry, with the result the
// threads would give.
TEST_F(Hostile, WithoutThreadsTheWorkIsDoneOnTheThreadsThereAre) {
  EncryptOptions o = small_doc("out.bin");
  o.form = DocForm::Streaming;
  o.kdf = TestKdf::Argon2id;
  // An entry large enough to be copied by a writer thread.
  o.plaintext = std::string(5 * 1048576 + 3, 'p');
  velmoran_test::encrypt_document(o).write_to(work / "doc.cry");
  ASSERT_EQ(velmoran_test::run_program(
                {"/usr/bin/python3", "-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    z.write(sys.argv[2], arcname='doc.cry')\n",
                 (work / "doc.zip").string(), (work / "doc.cry").string()})
                .status,
            0);
  const std::string program = velmoran_test::program_path().string();
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string output;  // the file written, if any
  };
  const Row rows[] = {
      {"decrypt a document",
       {program, "decrypt", "-i", "doc.cry", "-p", "correct horse", "-q"},
       "out.bin"},
      {"decrypt an archive",
       {program, "decrypt", "-i", "doc.zip", "-o", "zipped.bin", "-p", "correct horse", "-q"},
       "zipped.bin"},
      {"describe an archive", {program, "info", "doc.zip"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = velmoran_test::run_program(
        row.args, with_faults(work.path(), tmp.path(),
                              {{"VELMORAN_FAULT_CALL", "thread"}, {"VELMORAN_FAULT_AT", "1"}}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (!row.output.empty()) {
      EXPECT_TRUE(velmoran_test::read_file(work / row.output) == o.plaintext);
      fs::remove(work / row.output);
    }
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "doc.zip"}));
  }
}

// A limit on file size, descriptors or memory ends the run with the message
// of what failed and the limit that caused it, and leaves nothing (in the
// working folder or in TMPDIR, which the fixture checks). A file-size limit
// is an error, not a silent death by SIGXFSZ; memory is named as memory
// wherever it runs out (the archive's directory, a cipher's set-up), never as
// damage or a wrong key.
TEST_F(Hostile, ResourceLimitsAreNamedAndLeaveNothing) {
  write_streaming_doc(work / "doc.cry");
  velmoran_test::make_zip(work / "doc.zip", {{"doc.cry", work / "doc.cry"}});
  struct Row {
    const char* what;
    const char* limit;  // a shell's ulimit, or empty
    const char* fault;  // a fault-injection family ("alloc": requests of at least `at` bytes)
    const char* at;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<std::string> document{"decrypt", "-i", "doc.cry", "-p", "correct horse", "-q"};
  const std::vector<std::string> archive{"decrypt",    "-i", "doc.zip",       "-o",
                                         "zipped.bin", "-p", "correct horse", "-q"};
  std::vector<std::string> archive_verbose = archive;
  archive_verbose.emplace_back("-v");
  const Row rows[] = {
      {"file size", "ulimit -f 64", "", "", document,
       "Error: Failed to write file: out.bin (File too large)\n"},
      {"descriptors, document", "ulimit -n 5", "", "", document,
       "Error: Failed to write file: out.bin (Too many open files)\n"},
      // The entry is read in place: the output is what needs one more.
      {"descriptors, archive", "ulimit -n 5", "", "", archive,
       "Error: Failed to write file: zipped.bin (Too many open files)\n"},
      {"memory, document", "", "alloc", "1048576", document, "Error: Out of memory\n"},
      {"memory, archive", "", "alloc", "1048576", archive, "Error: Out of memory\n"},
      // The archive's directory (read through a 64 KiB tail) cannot be held.
      {"memory, archive directory", "", "alloc", "65536", archive_verbose,
       "Error: Failed to extract .cry from ZIP (Out of memory)\n"},
      // A worker's cipher cannot be set up.
      {"memory, cipher", "", "cipher", "1", document, "Error: Out of memory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The sanitizers' runtime allocates for itself and opens descriptors in its checks.
    const bool needs_plain_runtime = std::string_view(row.limit).starts_with("ulimit -n") ||
                                     std::string_view(row.fault) == "alloc";
    if (velmoran_test::sanitized && needs_plain_runtime) continue;
    std::vector<std::string> args{
        "/bin/sh", "-c", std::string(row.limit) + (*row.limit ? " && " : "") + "exec \"$0\" \"$@\"",
        velmoran_test::program_path().string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunOptions options =
        *row.fault
            ? with_faults(work.path(), tmp.path(),
                          {{"VELMORAN_FAULT_CALL", row.fault}, {"VELMORAN_FAULT_AT", row.at}})
            : with_faults(work.path(), tmp.path(), {});
    if (!*row.fault) options.env = {{"TMPDIR", tmp.path().string()}};
    const auto result = velmoran_test::run_program(args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "doc.zip"}));
  }
}

// The name is given only after the content is on disk, and the folder is
// flushed after the name appears.
TEST_F(Hostile, PublishingFlushesTheContentThenNamesThenFlushesTheFolder) {
  if (velmoran_test::portable_platform) {
    GTEST_SKIP() << "the cases follow the system calls of the unnamed output file";
  }
  write_streaming_doc(work / "doc.cry");
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const auto trace = tmp / "trace";
    const auto result = velmoran_test::run_program(
        decrypt_doc(force),
        with_faults(work.path(), tmp.path(), {{"VELMORAN_FAULT_TRACE", trace.string()}}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(velmoran_test::read_file(trace), force ? "fsync file\nlink\nrename\nfsync folder\n"
                                                     : "fsync file\nlink\nfsync folder\n");
    fs::remove(trace);
  }
}

TEST_F(Hostile, ForceKeepsTheModeOfTheReplacedFileAndRefusesWhatIsNotAFile) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  const auto replace = [&](mode_t mode) {
    velmoran_test::write_file(work / "plain.txt", "old");
    EXPECT_EQ(::chmod((work / "plain.txt").c_str(), mode), 0);
    // Owner and group are kept where this process may set them (as root: always).
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
      EXPECT_EQ(::chown((work / "plain.txt").c_str(), 4321, 8765), 0);
    }
    const auto r =
        run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse", "-f"}, work.path(), tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(velmoran_test::read_file(work / "plain.txt"), "secret text");
    struct stat info {};
    EXPECT_EQ(::stat((work / "plain.txt").c_str(), &info), 0);
    if (privileged) {
      EXPECT_EQ(std::make_pair(info.st_uid, info.st_gid), std::make_pair(4321U, 8765U));
    }
    return info.st_mode & 07777;
  };
  EXPECT_EQ(replace(0640), 0640U);
  // Special bits never reach the plaintext.
  EXPECT_EQ(replace(06755), 0755U);
  EXPECT_EQ(replace(01604), 0604U);

  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  fs::create_directory(work / "folder");
  for (const char* target : {"pipe", "folder"}) {
    const auto r = run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse", "-f", "-o", target},
                           work.path(), tmp.path());
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, std::string("Error: Output file '") + target + "' is not a regular file\n");
  }
  EXPECT_EQ(listing(work.path()),
            (std::vector<std::string>{"doc.cry", "folder", "pipe", "plain.txt"}));
}

// A link at the output name may point anywhere (a setuid file, /dev/stdout):
// it is neither written through nor replaced, with or without --force.
TEST_F(Hostile, ASymbolicLinkAtTheOutputNameIsRefused) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  velmoran_test::write_file(work / "target", "kept");
  fs::create_symlink("target", work / "plain.txt");
  fs::create_symlink("missing", work / "dangling");
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"-f"}, {"-o", "dangling"}, {"-o", "dangling", "-f"}}) {
    std::vector<std::string> args{"decrypt", "-i", "doc.cry", "-p", "correct horse"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_cli(args, work.path(), tmp.path());
    const std::string name = extra.size() > 1 ? "dangling" : "plain.txt";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Output file '" + name + "' is a symbolic link; name the file itself\n");
  }
  EXPECT_EQ(velmoran_test::read_file(work / "target"), "kept");
  EXPECT_TRUE(fs::is_symlink(work / "plain.txt"));
  EXPECT_EQ(listing(work.path()),
            (std::vector<std::string>{"dangling", "doc.cry", "plain.txt", "target"}));
}

// What is swapped while the program is held at a known point, and where the
// plaintext must end up. The output's folder is opened once, before the
// password is read; the name is checked and given through it.
TEST_F(Hostile, SwapsWhileHeldNeitherRedirectNorFollow) {
  if (velmoran_test::portable_platform) {
    GTEST_SKIP() << "the hold points follow the system calls of the unnamed output file";
  }
  enum class Hold { PasswordWait, BeforeRename, BeforeLink };
  struct Row {
    const char* name;
    Hold hold;
    bool force;
    void (*swap)(const fs::path& work);
    int status;
    const char* out_txt;  // inbox.real/out.txt afterwards, or nullptr for none
  };
  const Row rows[] = {
      {"output folder replaced by a link while the password is read", Hold::PasswordWait, false,
       [](const fs::path& w) {
         fs::rename(w / "inbox", w / "inbox.real");
         fs::create_directory_symlink("elsewhere", w / "inbox");
       },
       0, "secret text"},
      {"document replaced by another while the password is read", Hold::PasswordWait, false,
       [](const fs::path& w) {
         EncryptOptions other = small_doc("out.txt");
         other.plaintext = "someone else's";
         velmoran_test::encrypt_document(other).write_to(w / "doc.cry.new");
         fs::rename(w / "doc.cry.new", w / "doc.cry");
         fs::rename(w / "inbox", w / "inbox.real");
       },
       0, "secret text"},
      {"output name taken by a link right before it is given", Hold::BeforeLink, false,
       [](const fs::path& w) {
         fs::create_symlink("../elsewhere/target", w / "inbox" / "out.txt");
         fs::rename(w / "inbox", w / "inbox.real");
       },
       1, nullptr},
      {"replaced output swapped for a link right before the rename", Hold::BeforeRename, true,
       [](const fs::path& w) {
         fs::remove(w / "inbox" / "out.txt");
         fs::create_symlink("../elsewhere/target", w / "inbox" / "out.txt");
         fs::rename(w / "inbox", w / "inbox.real");
       },
       0, "secret text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work / "inbox");
    fs::remove_all(work / "inbox.real");
    fs::remove_all(work / "elsewhere");
    fs::create_directory(work / "inbox");
    fs::create_directory(work / "elsewhere");
    velmoran_test::encrypt_document(small_doc("out.txt")).write_to(work / "doc.cry");
    if (row.force) velmoran_test::write_file(work / "inbox" / "out.txt", "old");
    std::vector<std::string> args{
        velmoran_test::program_path().string(), "decrypt", "-i", "doc.cry", "-o", "inbox/out.txt"};
    if (row.force) args.emplace_back("-f");
    int writer = -1;
    std::optional<velmoran_test::RunningProgram> run;
    if (row.hold == Hold::PasswordWait) {
      fs::remove(work / "pw");
      ASSERT_EQ(::mkfifo((work / "pw").c_str(), 0600), 0);
      args.insert(args.end(), {"--password-file", "pw"});
      RunOptions options;
      options.cwd = work.path();
      options.env = {{"TMPDIR", tmp.path().string()}};
      run.emplace(args, options);
      writer = ::open((work / "pw").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_TRUE(run->wait_until_in_system_call(SYS_ppoll));
    } else {
      args.insert(args.end(), {"-p", "correct horse"});
      run.emplace(args, held_at(work.path(), tmp.path(),
                                row.hold == Hold::BeforeLink ? "link" : "rename", "1"));
      ASSERT_TRUE(run->wait_until_stopped());
    }
    row.swap(work.path());
    if (writer >= 0) {
      ASSERT_EQ(::write(writer, "correct horse\n", 14), 14);
      ::close(writer);
    } else {
      run->send(SIGCONT);
    }
    const auto result = run->finish();
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(listing(work / "elsewhere"), std::vector<std::string>{})
        << "written through the swap";
    if (row.out_txt != nullptr) {
      EXPECT_EQ(velmoran_test::read_file(work / "inbox.real" / "out.txt"), row.out_txt);
      EXPECT_FALSE(fs::is_symlink(work / "inbox.real" / "out.txt"));
    } else {
      EXPECT_TRUE(fs::is_symlink(work / "inbox.real" / "out.txt"));
      EXPECT_EQ(listing(work / "inbox.real"), std::vector<std::string>{"out.txt"});
    }
    if (row.status == 0 && row.hold == Hold::PasswordWait) {
      // The message names where the file really is.
      EXPECT_NE(result.out.find("inbox.real/out.txt"), std::string::npos) << result.out;
    }
  }
}

// A password source that never writes is waited on until a stop signal,
// which ends the program at once with that signal.
TEST_F(Hostile, AStopSignalEndsTheWaitForAPassword) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  ASSERT_EQ(::mkfifo((work / "pw").c_str(), 0600), 0);
  for (const bool standard_input : {false, true}) {
    SCOPED_TRACE(standard_input);
    RunOptions options;
    options.cwd = work.path();
    options.env = {{"TMPDIR", tmp.path().string()}};
    if (standard_input) options.stdin_file = work / "pw";
    velmoran_test::RunningProgram run({velmoran_test::program_path().string(), "decrypt", "-i",
                                       "doc.cry", "--password-file", standard_input ? "-" : "pw"},
                                      options);
    // A writer that never writes keeps the FIFO from ending.
    const int writer = ::open((work / "pw").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(run.wait_until_in_system_call(SYS_ppoll));
    run.send(SIGTERM);
    const auto result = run.finish();
    ::close(writer);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "pw"}));
  }
}

// decrypt -i - -o out.txt with the password in "pw" and standard input the FIFO "doc".
std::unique_ptr<velmoran_test::RunningProgram> start_decrypt_from_fifo(const fs::path& work,
                                                                       const fs::path& tmp) {
  RunOptions options;
  options.cwd = work;
  options.env = {{"TMPDIR", tmp.string()}};
  options.stdin_file = work / "doc";
  return std::make_unique<velmoran_test::RunningProgram>(
      std::vector<std::string>{velmoran_test::program_path().string(), "decrypt", "-i", "-", "-o",
                               "out.txt", "--password-file", "pw"},
      options);
}

// A document on standard input that does not come is waited on only until a
// stop signal, which ends the program at once with that signal.
TEST_F(Hostile, AStopSignalEndsTheWaitForADocumentOnStandardInput) {
  velmoran_test::write_file(work / "pw", "correct horse\n");
  ASSERT_EQ(::mkfifo((work / "doc").c_str(), 0600), 0);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const auto run = start_decrypt_from_fifo(work.path(), tmp.path());
    // A writer that never writes keeps the FIFO from ending.
    const int writer = ::open((work / "doc").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(run->wait_until_in_system_call(SYS_ppoll));
    run->send(signal_number);
    const auto result = run->finish();
    ::close(writer);
    EXPECT_EQ(result.status, 128 + signal_number) << result.err;
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc", "pw"}));
  }
}

// Mid-body, a stream that stops giving bytes is waited on only until a stop
// signal: held where the first part has been read and the next is awaited.
TEST_F(Hostile, AStopSignalEndsTheWaitForTheRestOfABody) {
  EncryptOptions o = small_doc();
  o.form = DocForm::Streaming;
  o.plaintext = std::string(3 * 1048576 + 5, 'b');
  const auto doc = velmoran_test::encrypt_document(o);
  velmoran_test::write_file(work / "pw", "correct horse\n");
  ASSERT_EQ(::mkfifo((work / "doc").c_str(), 0600), 0);
  const auto run = start_decrypt_from_fifo(work.path(), tmp.path());
  const int writer = ::open((work / "doc").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The header and the first part; the writer then keeps the FIFO open and silent.
  const std::string first = doc.bytes.substr(0, doc.header.size() + 1048576);
  ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // Waiting with the FIFO empty: every byte written has been read.
  ASSERT_TRUE(run->wait_until_in_system_call(SYS_ppoll));
  run->send(SIGTERM);
  const auto result = run->finish();
  ::close(writer);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc", "pw"}));
}

// Held while it reads the archive, info ends with the signal and leaves nothing.
TEST_F(Hostile, AStopSignalEndsInfoOnAnArchive) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  velmoran_test::make_zip(work / "doc.zip", {{"doc.cry", work / "doc.cry"}});
  velmoran_test::RunningProgram run({velmoran_test::program_path().string(), "info", "doc.zip"},
                                    held_at(work.path(), tmp.path(), "read", "1"));
  ASSERT_TRUE(run.wait_until_stopped());
  run.send(SIGINT);
  run.send(SIGCONT);
  const auto result = run.finish();
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
}

TEST_F(Hostile, AFifoAsInputIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((work / "x.cry").c_str(), 0600), 0);
  const auto r = run_cli({"decrypt", "-i", "x.cry", "-p", "pw"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to read .cry file\n");
}

// A name that leads to anything but a regular file (a device, a FIFO, a
// socket) is refused before it is opened: opening a device can act (the
// pseudo-terminal master allocates a terminal). A document is opened without
// ever becoming the controlling terminal.
TEST_F(Hostile, InputsThatAreNoFilesAreRefusedBeforeTheyAreOpened) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  fs::create_symlink("/dev/ptmx", work / "terminal.cry");
  fs::create_symlink("/dev/null", work / "null.zip");
  ASSERT_EQ(::mkfifo((work / "fifo.cry").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (work / "socket.cry").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto opens = tmp / "opens";
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{velmoran_test::program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return velmoran_test::run_program(
        argv, with_faults(work.path(), tmp.path(), {{"VELMORAN_FAULT_OPENS", opens.string()}}));
  };
  struct Row {
    const char* input;
    const char* err;
  };
  const Row rows[] = {
      {"terminal.cry", "Error: Failed to read .cry file\n"},
      {"fifo.cry", "Error: Failed to read .cry file\n"},
      {"socket.cry", "Error: Failed to read .cry file\n"},
      {"null.zip", "Error: Failed to validate ZIP file\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"info", row.input}, {"decrypt", "-i", row.input, "-p", "correct horse"}}) {
      const auto result = run(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, row.err);
    }
    const std::string opened = velmoran_test::read_file(opens);
    EXPECT_EQ(opened.find(row.input), std::string::npos) << opened;
    fs::remove(opens);
  }
  ::close(listener);
  EXPECT_EQ(run({"info", "doc.cry"}).status, 0);
  const std::string opened = velmoran_test::read_file(opens);
  EXPECT_NE(opened.find("doc.cry noctty\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("doc.cry\n"), std::string::npos) << opened;
  fs::remove(opens);
}

// The recorded name is written as the window would write it, or refused as
// the window refuses it; a refused name never reaches the terminal as it is.
TEST_F(Hostile, RecordedNamesFollowTheSameRuleAsTheWindow) {
  auto rows = velmoran_test::recorded_names();
  rows.push_back({std::string(".bash_profile\0-notes.txt", 24), std::nullopt,
                  tavrin_core::utils::NameRefusal::Hidden});
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.recorded));
    velmoran_test::encrypt_document(small_doc(row.recorded)).write_to(work / "doc.cry");
    const auto r =
        run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse", "-q"}, work.path(), tmp.path());
    if (row.written) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(velmoran_test::read_file(work / *row.written), "secret text");
      fs::remove(work / *row.written);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("Error: Failed to write file: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with("(the recorded file name is not usable; choose one with -o)\n"))
          << r.err;
      const std::string_view line = std::string_view(r.err).substr(0, r.err.size() - 1);
      for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = tavrin_core::utils::well_formed_length(line, i);
        ASSERT_NE(length, 0U) << "an ill-formed byte reaches the terminal";
        EXPECT_FALSE(
            tavrin_core::utils::is_disguising(tavrin_core::utils::code_point_at(line, i, length)))
            << "a disguising character reaches the terminal at " << i;
        i += length;
      }
    }
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
  }
}

TEST_F(Hostile, AStreamingBodyCutShortFailsAndLeavesNothing) {
  EncryptOptions o = small_doc("cut.bin");
  o.form = DocForm::Streaming;
  o.plaintext = std::string(3 * 1048576, 'x');
  const auto d = velmoran_test::encrypt_document(o);
  velmoran_test::write_file(work / "cut.cry", d.bytes.substr(0, d.header.size() + 2 * 1048576));
  const auto r =
      run_cli({"decrypt", "-i", "cut.cry", "-p", "correct horse"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: AES-GCM decryption error: DecryptContent\n");
  EXPECT_EQ(listing(work.path()), std::vector<std::string>{"cut.cry"});
}

// An archive that lies about its document (an entry shorter than it
// declares, with a CRC-32 that fits what is there; a stored entry's two sizes
// apart; a local header that says otherwise than the directory) is refused
// before the password is asked, by every command, and nothing is written.
TEST_F(Hostile, ArchivesThatLieAboutTheirDocumentAreRefusedBeforeThePassword) {
  write_streaming_doc(work / "doc.cry");
  const TempDir archives;
  velmoran_test::write_hostile_archives(work / "doc.cry", archives.path());
  fs::remove(work / "doc.cry");
  for (const auto& name : velmoran_test::lying_archives()) {
    SCOPED_TRACE(name);
    const std::string zip = (archives / (name + ".zip")).string();
    auto r = run_cli({"info", zip, "--json"}, work.path(), tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to extract .cry from ZIP\n");
    // The password file is never reached.
    r = run_cli({"check", "--password-file", "/nonexistent", zip}, work.path(), tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + zip + ": Failed to extract .cry from ZIP\n");
    r = run_cli({"decrypt", "-i", zip, "-p", "correct horse", "-v"}, work.path(), tmp.path());
    EXPECT_EQ(r.status, 1);
    const bool cut = name.starts_with("short-");
    EXPECT_EQ(r.err,
              std::string("Error: Failed to extract .cry from ZIP\n  Cause: ") +
                  (cut ? "entry is shorter than its declared size" : "InvalidEncryptedFileFormat") +
                  "\n");
    EXPECT_EQ(r.out.find("Deriving"), std::string::npos) << r.out;
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{});
  }
  // The shape streaming writers give an archive (zero local fields, a data
  // descriptor after the data) is read as any other.
  const std::string zip =
      (archives / (std::string(velmoran_test::descriptor_archive) + ".zip")).string();
  const auto r =
      run_cli({"decrypt", "-i", zip, "-p", "correct horse", "-q"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(work / "out.bin"), 3U * 1048576);
}

TEST_F(Hostile, TheCommandLineWorksWithoutTheWindowModule) {
  // A copy of the executable finds no module beside it or in a library folder.
  fs::copy_file(velmoran_test::program_path(), work / "velmoran-access");
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  const auto program = (work / "velmoran-access").string();
  velmoran_test::RunOptions options;
  options.cwd = work.path();
  options.env = {{"TMPDIR", tmp.path().string()}};
  auto r = velmoran_test::run_program({program, "info", "doc.cry"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  r = velmoran_test::run_program({program, "decrypt", "-i", "doc.cry", "-p", "correct horse"},
                                 options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velmoran_test::read_file(work / "plain.txt"), "secret text");
  r = velmoran_test::run_program({program}, options);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "velmoran-access: the desktop window is not installed (the window module was not "
            "found); install the package velmoran-access-window, or use the command line: "
            "velmoran-access --help\n");
}

}  // namespace

#include "cli/cli.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <system_error>

#include "cli/reporting.hpp"
#include "cli/terminal_text.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access::cli {

namespace {

constexpr int usage_error_status = 2;

constexpr const char* program_name = "velmoran-access";
constexpr const char* program_version = "1.0.0";
constexpr const char* short_description = "Velmoran Access - Decrypt .tavrin files (.cry or .zip)";
constexpr const char* long_description =
    "CLI tool to decrypt files encrypted with Velmoran Vault.\n"
    "Supports modes: Password (PBKDF2/Argon2id) and Certificate (X.509).\n"
    "Algorithms: AES-GCM-256, ChaCha20-Poly1305.\n"
    "Formats: .cry (JSON) or .zip (containing .cry file).";

// Values are collected here while parsing and moved into the chosen command afterwards.
struct Scratch {
  DecryptArgs decrypt;
  DecryptArgs check;
  std::string decrypt_output_dir;
  InfoArgs info;
  std::string open_file;
  std::string decrypt_output;
  std::string decrypt_password;
  std::string decrypt_password_file;
  bool info_json = false;
};

// Parser errors quote the arguments; show them escaped like every other untrusted text.
std::string failure_message(const CLI::App* /*app*/, const CLI::Error& e) {
  return escape_control(e.what()) + "\nRun with --help for more information.\n";
}

// `text` as one shell word, quoted only when it needs to be.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+=.,:/@%") == std::string::npos;
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// `velmoran-access doc.cry`: the user named a document but no command. Point
// at the two commands that work on it.
bool names_a_document(const char* argument) {
  const std::string text(argument);
  if (text.empty() || text.front() == '-') {
    return false;
  }
  const std::string extension = tavrin_core::utils::lowercase_extension(text);
  struct stat info {};
  return (extension == "cry" || extension == "zip") && ::stat(argument, &info) == 0 &&
         !S_ISDIR(info.st_mode);
}

// Help and version texts end the process; they too fail when standard output
// cannot take them.
[[noreturn]] void exit_after_text(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream text;
  const int status = app.exit(e, text, std::cerr);
  auto written = write_standard_output(text.str());
  if (written) written = finish_standard_output();
  if (!written) {
    print_failure(written.error(), false);
    std::exit(1);
  }
  std::exit(status);
}

[[noreturn]] void exit_with_document_hint(const char* argument) {
  const std::string file = escape_control(shell_word(argument));
  std::cerr << "A command is needed before the file name. To describe or decrypt " << file
            << ", run:\n"
            << "  " << program_name << " info " << file << "\n"
            << "  " << program_name << " decrypt -i " << file << "\n";
  std::exit(usage_error_status);
}

struct PasswordOptions {
  CLI::Option* password;
  CLI::Option* password_file;
};

// -p and --password-file, as `decrypt` and `check` both take them.
PasswordOptions add_password_options(CLI::App& command, Scratch& scratch) {
  auto* password = command
                       .add_option("-p,--password", scratch.decrypt_password,
                                   "Password (will be prompted securely if not provided). "
                                   "Other users of this computer can read it in the process "
                                   "list: prefer the prompt or --password-file")
                       ->type_name("PASSWORD");
  auto* password_file =
      command
          .add_option("--password-file", scratch.decrypt_password_file,
                      "Read the password from the first line of FILE (- for standard input)")
          ->type_name("FILE")
          ->excludes(password);
  return {password, password_file};
}

// The password options into `args`; standard input serves one of them at most.
void take_password(DecryptArgs& args, Scratch& scratch, const PasswordOptions& options) {
  const auto from_standard_input = std::count(args.inputs.begin(), args.inputs.end(), "-");
  if (from_standard_input > 1) {
    throw CLI::ValidationError("--input", "standard input (-) can be read only once");
  }
  if (options.password->count() > 0) {
    // Straight into locked memory: no other copy of the command's own lives on.
    args.password.emplace(scratch.decrypt_password.begin(), scratch.decrypt_password.end());
    tavrin_core::utils::secure_wipe(scratch.decrypt_password.data(),
                                    scratch.decrypt_password.size());
  }
  if (options.password_file->count() > 0) {
    if (from_standard_input > 0 && scratch.decrypt_password_file == "-") {
      throw CLI::ValidationError("--password-file",
                                 "standard input holds the document; read the password from a file "
                                 "or the terminal");
    }
    args.password_file = scratch.decrypt_password_file;
  }
}

}  // namespace

std::unique_ptr<CLI::App> Cli::definition(Cli& cli) {
  auto app = std::make_unique<CLI::App>(short_description, program_name);
  app->failure_message(failure_message);  // before the commands: they copy it
  app->footer(long_description);
  app->set_version_flag("-V,--version", std::string(program_name) + " " + program_version);
  app->require_subcommand(1);

  auto scratch = std::make_shared<Scratch>();

  auto* decrypt = app->add_subcommand("decrypt", "Decrypt a .cry or .zip file");
  decrypt
      ->add_option("-i,--input", scratch->decrypt.inputs,
                   "Encrypted file to decrypt (.cry or .zip)")
      ->required()
      ->type_name("FILE");
  auto* output = decrypt
                     ->add_option("-o,--output", scratch->decrypt_output,
                                  "Output decrypted file (uses original filename from .cry if "
                                  "not specified)")
                     ->type_name("FILE");
  auto* output_dir = decrypt
                         ->add_option("--output-dir", scratch->decrypt_output_dir,
                                      "Write each output in DIR under its recorded name")
                         ->type_name("DIR")
                         ->excludes(output);
  decrypt->footer(
      "FILE may be - (standard input, once), and -o - writes the plaintext to standard output. "
      "Repeat -i for several documents: one password is tried for each.");
  const auto passwords = add_password_options(*decrypt, *scratch);
  decrypt->add_flag("-f,--force", scratch->decrypt.force,
                    "Force overwrite if output file already exists");
  decrypt->add_flag("-v,--verbose", scratch->decrypt.verbose, "Verbose mode (show details)");
  decrypt->add_flag("-q,--quiet", scratch->decrypt.quiet,
                    "Do not show the progress line of a long decryption");
  decrypt->final_callback([&cli, scratch, output, output_dir, passwords] {
    DecryptArgs args = scratch->decrypt;
    if (output->count() > 0) {
      if (args.inputs.size() > 1) {
        throw CLI::ValidationError("--output",
                                   "names one output; with several inputs use --output-dir");
      }
      args.output = scratch->decrypt_output;
    }
    if (output_dir->count() > 0) args.output_dir = scratch->decrypt_output_dir;
    take_password(args, *scratch, passwords);
    cli.command = std::move(args);
  });

  auto* check = app->add_subcommand(
      "check",
      "Check .cry or .zip files: password, every part authentic, nothing missing "
      "(nothing is written)");
  check
      ->add_option("FILE", scratch->check.inputs,
                   "Encrypted files to check (.cry or .zip; - for standard input)")
      ->required();
  const auto check_passwords = add_password_options(*check, *scratch);
  check->add_flag("-v,--verbose", scratch->check.verbose, "Verbose mode (show details)");
  check->add_flag("-q,--quiet", scratch->check.quiet,
                  "Do not show the progress line of a long check");
  check->final_callback([&cli, scratch, check_passwords] {
    DecryptArgs args = scratch->check;
    args.check_only = true;
    take_password(args, *scratch, check_passwords);
    cli.command = std::move(args);
  });

  auto* info = app->add_subcommand(
      "info", "Display information about a .cry or .zip file (without decrypting)");
  info->add_option("FILE", scratch->info.inputs, "Encrypted file to analyze (.cry or .zip)")
      ->required();
  info->footer("Several files are described one after another; FILE may be - (standard input).");
  info->add_flag("-v,--verbose", scratch->info.verbose, "Verbose mode (show all details)");
  info->add_flag("--json", scratch->info_json,
                 "Print the description as one JSON object (all details, no progress lines); "
                 "one object per line for several files");
  info->final_callback([&cli, scratch] {
    InfoArgs args = scratch->info;
    args.format = scratch->info_json ? InfoFormat::Json : InfoFormat::Text;
    cli.command = std::move(args);
  });

  auto* open = app->add_subcommand(
      "open", "Open the desktop window, with FILE already chosen when one is given");
  auto* open_file = open->add_option("FILE", scratch->open_file,
                                     "Encrypted file to show in the window (.cry or .zip)");
  open->final_callback([&cli, scratch, open_file] {
    OpenArgs args;
    if (open_file->count() > 0) {
      args.file = scratch->open_file;
    }
    cli.command = std::move(args);
  });

  return app;
}

namespace {

// Overwrites every copy of the -p value that parsing left behind: the
// parser's results, its scratch value, and the argument itself (which also
// hides it from later looks at the process list).
void wipe_password_copies(CLI::App& app, int argc, char** argv) {
  auto* command = app.get_subcommand(app.got_subcommand("check") ? "check" : "decrypt");
  auto* option = command->get_option("--password");
  if (option->count() == 0) return;
  for (const auto& result : option->results()) {
    auto& text = const_cast<std::string&>(result);
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      if (arg == text || (arg.starts_with("--password=") && arg.substr(11) == text) ||
          (arg.starts_with("-p") && arg.size() > 2 && arg.substr(2) == text)) {
        tavrin_core::utils::secure_wipe(argv[i] + (arg.size() - text.size()), text.size());
      }
    }
    tavrin_core::utils::secure_wipe(text.data(), text.size());
  }
}

}  // namespace

int run(int argc, char** argv, const StartWindow& start_window) {
  Cli cli;
  const auto app = Cli::definition(cli);

  for (int i = 1; i < argc; ++i) {
    if (!tavrin_core::utils::is_valid_utf8(argv[i])) {
      std::cerr << "error: invalid UTF-8 was detected in one or more arguments\n"
                << "Run with --help for more information.\n";
      std::exit(usage_error_status);
    }
  }

  if (argc >= 2 && names_a_document(argv[1])) {
    exit_with_document_hint(argv[1]);
  }

  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    exit_after_text(*app, e);
  } catch (const CLI::CallForAllHelp& e) {
    exit_after_text(*app, e);
  } catch (const CLI::CallForVersion& e) {
    exit_after_text(*app, e);
  } catch (const CLI::ParseError& e) {
    if (app->get_subcommands().empty() && argc >= 2 && argv[1][0] != '\0') {
      // The parser only says that a command is required; name what it got instead.
      std::cerr << failure_message(app.get(), CLI::ExtrasError({argv[1]}));
    } else {
      app->exit(e, std::cout, std::cerr);
    }
    std::exit(usage_error_status);
  }

  if (const auto* o = std::get_if<OpenArgs>(&cli.command)) {
    return start_window(o->file);
  }
  bool verbose = false;
  CommandResult result;
  // Memory running out ends a command with a message; what it held (a pending
  // output, a work folder) is released on the way here.
  try {
    if (auto* d = std::get_if<DecryptArgs>(&cli.command)) {
      verbose = d->verbose;
      // The parser's own copies of a password given with -p go now; the
      // command's copy is wiped when it is released.
      wipe_password_copies(*app, argc, argv);
      result = commands::decrypt(*d);
    } else {
      const auto& i = std::get<InfoArgs>(cli.command);
      verbose = i.verbose;
      result = commands::info(i);
    }
  } catch (const std::bad_alloc&) {
    result = std::unexpected(CommandError("Out of memory"));
  } catch (const std::system_error& e) {
    const bool file_system = dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr;
    if (!file_system && std::ferror(stdout) != 0) {
      // {fmt} throws when standard output refuses a write that fills its buffer.
      result = std::unexpected(standard_output_failure(e.code().value()));
    } else if (!file_system && e.code() == std::errc::resource_unavailable_try_again) {
      // A thread that could not be started (a thread or memory limit) where
      // the work cannot do without it.
      result = std::unexpected(CommandError("Cannot start a worker thread"));
    } else {
      throw;
    }
  }
  // A command that printed its last line has succeeded only once standard
  // output has taken it.
  if (result) result = finish_standard_output();
  if (!result) {
    print_failure(result.error(), verbose);
    return 1;
  }
  return 0;
}

}  // namespace velmoran_access::cli

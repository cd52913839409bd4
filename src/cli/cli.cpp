#include "cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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
  InfoArgs info;
  std::string decrypt_output;
  std::string decrypt_password;
};

}  // namespace

std::unique_ptr<CLI::App> Cli::definition(Cli& cli) {
  auto app = std::make_unique<CLI::App>(short_description, program_name);
  app->footer(long_description);
  app->set_version_flag("-V,--version", std::string(program_name) + " " + program_version);
  app->require_subcommand(1);

  auto scratch = std::make_shared<Scratch>();

  auto* decrypt = app->add_subcommand("decrypt", "Decrypt a .cry or .zip file");
  decrypt
      ->add_option("-i,--input", scratch->decrypt.input, "Encrypted file to decrypt (.cry or .zip)")
      ->required()
      ->type_name("FILE");
  auto* output = decrypt
                     ->add_option("-o,--output", scratch->decrypt_output,
                                  "Output decrypted file (uses original filename from .cry if "
                                  "not specified)")
                     ->type_name("FILE");
  auto* password = decrypt
                       ->add_option("-p,--password", scratch->decrypt_password,
                                    "Password (will be prompted securely if not provided)")
                       ->type_name("PASSWORD");
  decrypt->add_flag("-f,--force", scratch->decrypt.force,
                    "Force overwrite if output file already exists");
  decrypt->add_flag("-v,--verbose", scratch->decrypt.verbose, "Verbose mode (show details)");
  decrypt->final_callback([&cli, scratch, output, password] {
    DecryptArgs args = scratch->decrypt;
    if (output->count() > 0) {
      args.output = scratch->decrypt_output;
    }
    if (password->count() > 0) {
      args.password = scratch->decrypt_password;
    }
    cli.command = std::move(args);
  });

  auto* info = app->add_subcommand(
      "info", "Display information about a .cry or .zip file (without decrypting)");
  info->add_option("FILE", scratch->info.input, "Encrypted file to analyze (.cry or .zip)")
      ->required();
  info->add_flag("-v,--verbose", scratch->info.verbose, "Verbose mode (show all details)");
  info->final_callback([&cli, scratch] { cli.command = scratch->info; });

  return app;
}

CommandResult run(int argc, char** argv) {
  Cli cli;
  const auto app = Cli::definition(cli);

  for (int i = 1; i < argc; ++i) {
    if (!tavrin_core::utils::is_valid_utf8(argv[i])) {
      std::cerr << "error: invalid UTF-8 was detected in one or more arguments\n"
                << "Run with --help for more information.\n";
      std::exit(usage_error_status);
    }
  }

  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::exit(app->exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    std::exit(app->exit(e));
  } catch (const CLI::CallForVersion& e) {
    std::exit(app->exit(e));
  } catch (const CLI::ParseError& e) {
    app->exit(e, std::cout, std::cerr);
    std::exit(usage_error_status);
  }

  if (const auto* d = std::get_if<DecryptArgs>(&cli.command)) {
    return commands::decrypt(d->input, d->output, d->password, d->force, d->verbose);
  }
  const auto& i = std::get<InfoArgs>(cli.command);
  return commands::info(i.input, i.verbose);
}

}  // namespace velmoran_access::cli

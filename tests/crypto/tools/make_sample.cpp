// Writes the sample document shipped in examples/: a standard-form document
// (AES-256-GCM, PBKDF2) whose plaintext is a short text file, welcome.txt.
// Also writes the documents the whole-process benchmarks decrypt, with the
// password "bench password".
// Usage: make_sample <output .cry path>
//        make_sample --bench pbkdf2|argon2id|streaming <output .cry path> [MiB]
#include <cstdio>
#include <exception>
#include <string>

#include "support/test_encrypter.hpp"

// Returns the process exit status: 0 once the document is written, 2 for an unknown kind, in which
// case nothing is written. Exceptions from the encrypter pass through to main, which turns them
// into status 1. Cipher is left at its EncryptOptions default for each kind.
int bench_document(const std::string& kind, const char* path, std::uint64_t mebibytes) {
  velmoran_test::EncryptOptions options;
  options.password = "bench password";
  options.file_name = "bench.out";
  options.plaintext = "a small plaintext";
  if (kind == "pbkdf2") {
    options.kdf = velmoran_test::TestKdf::Pbkdf2;
  } else if (kind == "argon2id") {
    options.kdf = velmoran_test::TestKdf::Argon2id;
  } else if (kind == "streaming") {
    // Returns from inside the branch, since this kind has its own writer and must not reach the
    // encrypt_document call below. Only here does the size count: 512 MiB becomes 512 * 1048576 =
    // 536870912 bytes.
    options.form = velmoran_test::DocForm::Streaming;
    velmoran_test::write_large_streaming_document(path, options, mebibytes * 1048576);
    return 0;
  } else {
    std::fputs("make_sample: unknown benchmark document\n", stderr);
    return 2;
  }
  velmoran_test::encrypt_document(options).write_to(path);
  return 0;
}

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. "--bench" with a kind but
  // no path gives argc 3 and ends at the usage text.
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--bench") {
    try {
      // std::stoull throws on text that doesn't start with a number, so a bad size ends in the
      // catch with status 1, even for kinds that ignore it.
      return bench_document(argv[2], argv[3], argc == 5 ? std::stoull(argv[4]) : 512);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_sample: %s\n", e.what());
      return 1;
    }
  }
  if (argc != 2) {
    std::fputs(
        "usage: make_sample <output .cry path>\n"
        "       make_sample --bench pbkdf2|argon2id|streaming <output .cry path> [MiB]\n",
        stderr);
    return 2;
  }
  try {
    velmoran_test::EncryptOptions options;
    options.password = "velmoran-sample";
    options.file_name = "welcome.txt";
    // Set explicitly, so the sample's format does not depend on the defaults of EncryptOptions.
    options.cipher = velmoran_test::TestCipher::AesGcm;
    options.kdf = velmoran_test::TestKdf::Pbkdf2;
    options.form = velmoran_test::DocForm::Standard;
    options.plaintext =
        "Welcome to Velmoran Access.\n"
        "\n"
        "If you can read this, the sample document was decrypted with its password.\n"
        "Your own documents open the same way: choose the .cry file (or the .zip that\n"
        "carries it), type the password, and the original file appears beside it.\n";
    velmoran_test::encrypt_document(options).write_to(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Writes the sample document shipped in examples/: a standard-form document
// (AES-256-GCM, PBKDF2) whose plaintext is a short text file, welcome.txt.
// Usage: make_sample <output .cry path>
#include <cstdio>
#include <exception>

#include "support/test_encrypter.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_sample <output .cry path>\n", stderr);
    return 2;
  }
  try {
    velmoran_test::EncryptOptions options;
    options.password = "velmoran-sample";
    options.file_name = "welcome.txt";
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

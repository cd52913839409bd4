// Arbitrary bytes as a whole .cry file, opened with a fixed key: the header,
// the whole and in-memory chunked content, and the streaming body must fail
// cleanly or decrypt, never crash, and never leave an output behind.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "document/steps.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace {

namespace doc_ns = tavrin_core::document;

const std::array<std::uint8_t, 32> fixed_key{
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// The body after the header, read as decryption reads it: from the source
// the header was read from, once.
void decrypt_body(int fd, const tavrin_core::models::TavrinDoc& doc) {
  auto document = doc_ns::document_of(fd);
  if (!document) return;
  const auto header = document->header();
  if (!header || !(*header)->end) return;
  auto out = tavrin_core::utils::PendingFile::create_in(std::filesystem::temp_directory_path());
  if (!out) return;
  // Never published: nothing is left.
  (void)tavrin_core::models::streaming::decrypt_body(
      document->body(), doc, fixed_key, [&](auto plaintext) { return out->write(plaintext); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz-cry", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const auto doc = tavrin_core::models::TavrinDoc::from_descriptor(fd);
  if (doc) {
    const auto content = tavrin_core::utils::base64::decode(doc->content);
    const auto cipher = doc->cipher;
    if (content && cipher) {
      const auto layout = doc_ns::layout_by_content(*doc, content->size());
      if (layout == doc_ns::Layout::Body) {
        decrypt_body(fd, *doc);
      } else {
        (void)doc_ns::decrypt_content(*cipher, layout, *content, fixed_key, *doc);
      }
      // The window's rule may pick the body where the command line's does not.
      if (layout != doc_ns::Layout::Body && doc_ns::declares_body(*doc)) decrypt_body(fd, *doc);
    }
  }
  ::close(fd);
  return 0;
}

// Secrets are kept out of swap page by page: releasing one never unlocks the
// page of another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "tavrin_core/utils/bytes.hpp"

namespace {

using tavrin_core::utils::lock_pages;
using tavrin_core::utils::page_lock_count;
using tavrin_core::utils::unlock_pages;

// Locked memory of this process in KiB (VmLck in /proc/self/status).
std::optional<long> locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmLck:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

TEST(SecretPages, APageStaysLockedWhileAnySecretOnItLives) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page, 4096);
  // Two secrets on one page, the second also reaching into the next page.
  alignas(4096) static std::uint8_t pages[3 * 4096];
  const auto before = locked_kib();
  ASSERT_TRUE(before.has_value());
  lock_pages(pages + 100, 64);
  lock_pages(pages + 200, 4096);
  EXPECT_EQ(page_lock_count(pages), 2U);
  EXPECT_EQ(page_lock_count(pages + 4096), 1U);
  EXPECT_EQ(page_lock_count(pages + 8192), 0U);
  // Where the system really locks (sanitizers make locking a no-op), it says so too.
  const bool observable = *locked_kib() != *before;
  if (observable) {
    EXPECT_EQ(*locked_kib() - *before, 8);
  }
  unlock_pages(pages + 100, 64);
  EXPECT_EQ(page_lock_count(pages), 1U) << "releasing one secret unlocked the other's page";
  if (observable) {
    EXPECT_EQ(*locked_kib() - *before, 8);
  }
  unlock_pages(pages + 200, 4096);
  EXPECT_EQ(page_lock_count(pages), 0U);
  EXPECT_EQ(page_lock_count(pages + 4096), 0U);
  EXPECT_EQ(*locked_kib(), *before);
}

}  // namespace

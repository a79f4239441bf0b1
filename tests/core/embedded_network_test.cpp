/*
 * Checks the embedded network resource when the build has one: an 8-byte little-endian size, then
 * a zlib stream, at a 16-byte aligned address.
 */
#include "core/embedded_network.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nelvaro {
namespace {

TEST(EmbeddedNetwork, EmptyOrSizePrefixAndZlibStream)
{
    const EmbeddedResource r = embedded_network();
    if (r.size == 0)
        GTEST_SKIP() << "this build embeds no network";
    ASSERT_NE(r.data, nullptr);
    ASSERT_GT(r.size, 10u);
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= std::uint64_t(r.data[i]) << (8 * i);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(r.data[8], 0x78);                           // deflate, 32 KiB window
    // The two zlib header bytes, read as a big-endian number, must be a multiple of 31.
    EXPECT_EQ((r.data[8] * 256 + r.data[9]) % 31, 0);     // header check bits
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.data) % 16, 0u);
}

} // namespace
} // namespace nelvaro

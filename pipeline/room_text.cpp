/*
 * Divides a byte count into whole megabytes, rounding up or down, and prints the number with a
 * comma every three digits.
 */
#include "pipeline/room_text.h"

namespace nelvaro {

namespace {

std::string withSeparators(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    // Commas go in from the right so earlier positions stay valid: for "6554" at starts at 1,
    // giving "6,554".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits + " MB";
}

constexpr std::uint64_t megabyte = 1u << 20;

} // namespace

std::string megabytesUp(std::uint64_t bytes)
{
    return withSeparators(bytes / megabyte + (bytes % megabyte != 0 ? 1 : 0));
}

std::string megabytesDown(std::uint64_t bytes)
{
    return withSeparators(bytes / megabyte);
}

} // namespace nelvaro

#pragma once

#include <cstdint>
#include <string>

namespace nelvaro {

// A byte count in whole megabytes of 1,048,576 bytes with thousands
// separators ("6,554 MB"), rounded up (a need) or down (what there is).
std::string megabytesUp(std::uint64_t bytes);
std::string megabytesDown(std::uint64_t bytes);

} // namespace nelvaro

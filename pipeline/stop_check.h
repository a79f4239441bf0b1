#pragma once

#include <functional>

namespace nelvaro {

// Asked between reads while a source is checked and decoded: true ends the
// work early (a new file was opened, the window is closing).
using StopCheck = std::function<bool()>;

} // namespace nelvaro

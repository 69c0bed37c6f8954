#pragma once
// UTF-8 and the UTF-16 of Windows' wide APIs. Internal to the platform layer.

#include <string>
#include <string_view>

namespace platform::detail {

// UTF-16 from UTF-8 (a lone surrogate in its three-byte form included);
// other bytes that are not valid UTF-8 become U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-8 from UTF-16. A lone surrogate is kept as its three-byte form, which
// is not valid UTF-8, so text that was not valid Unicode stays detectable.
std::string from_wide(std::wstring_view text);

}  // namespace platform::detail

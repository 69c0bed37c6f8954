#pragma once
// Lists in log lines are written as ["a", "b"], each element quoted with
// backslash escapes.

#include <string>
#include <vector>

#include "tallowfen/utf8.h"

namespace tallowfen {

inline std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace tallowfen

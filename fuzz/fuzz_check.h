#pragma once
// The fuzz targets' own assertion: a broken property is a finding, reported
// like a crash so that libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tallowfen/log.h"

#define FUZZ_CHECK(condition, what)                                                    \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

namespace fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Silences every log target: the targets feed bad input on purpose, and
// writing a warning per input would only slow the search.
inline void silence_logs() {
  auto filter = tallowfen::log::Filter::parse("error");
  for (const char* target : {"tallowfen_skill_host", "rillwork", "vexil_cmd"}) {
    filter.add(target, tallowfen::log::Level::off);
  }
  tallowfen::log::install(std::move(filter), false);
}

}  // namespace fuzz

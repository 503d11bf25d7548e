// The fuzz targets' one assertion: aborts (a crash libFuzzer records) when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace norvel::fuzz {

inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace norvel::fuzz

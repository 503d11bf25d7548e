// Writes the bridge script to standard output, for the script engine test.
#include <iostream>

#include "norvel/app/bridge.hpp"

int main() {
  std::cout << norvel::bridge_script();
  return 0;
}

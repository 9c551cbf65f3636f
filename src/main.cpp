#include "common/log.hpp"

int main() {
  wgk::logLine("wgkeeper: not yet wired");
  return 1;
}

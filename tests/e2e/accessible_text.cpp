// Prints the text of a window's document as assistive technology reads it, in order:
//   accessible_text PID TITLE [--without-objects]
// For a test whose own process shows the window: it cannot read its own accessibility tree
// while its GUI thread waits for the answer, so it runs this and keeps its loop going.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/desktop.hpp"

int main(int argc, char** argv) {
  const bool objects = !(argc == 4 && std::string(argv[3]) == "--without-objects");
  if (argc != 3 && objects) {
    std::fprintf(stderr, "usage: accessible_text PID TITLE [--without-objects]\n");
    return 2;
  }
  const std::string text = vantrelo::testing::accessible_text(std::atoi(argv[1]), argv[2], objects);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return text.empty() ? 1 : 0;
}

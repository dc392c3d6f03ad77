// Writes the tiny MiniMax Music 3 models under a models folder, for tests of programs that do
// not link the array engine (the job server's end-to-end tests): music3-fixture <models root>.
#include <cstdio>

#include "Fixtures/Model/TinyMusic3.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: music3-fixture <models root>\n", stderr);
    return 2;
  }
  fixtures::writeMusic3Models(argv[1]);
  return 0;
}

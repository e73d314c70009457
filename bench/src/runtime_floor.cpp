// The floor under any C++ process on this system: the C and C++ runtime the bridge links,
// each used once (a string, a container, an exception), then nothing until SIGTERM. The bench
// reads its resident memory beside the bridge's.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char**) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back(std::to_string(i * argc));
  try {
    throw std::runtime_error(texts.back());
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  }
  std::fflush(stdout);
  for (;;) pause();
}

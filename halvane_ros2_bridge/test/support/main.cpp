// The main of every test binary.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // The suite's connections stay on loopback, whatever proxy the shell that runs it names;
  // the tests that use one set it themselves. Children (bridges, robots) inherit this.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

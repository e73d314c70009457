// The main of every test binary.
#include <cstdlib>

#include <gtest/gtest.h>

#include "halvane_test_support/shared_state.hpp"

namespace {

// Each test starts with the shared state a fresh process has, so a binary run whole behaves
// as ctest's one process per case does.
class FreshSharedState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { halvane_test_support::reset_shared_state(); }
};

}  // namespace

int main(int argc, char** argv) {
  // The suite's connections stay on loopback, whatever proxy the shell that runs it names;
  // the tests that use one set it themselves. Children (bridges, robots) inherit this.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSharedState);
  return RUN_ALL_TESTS();
}

#include "tests/lib/net/server_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vayl::testing {
namespace {

TEST(NetServerProcess, TheReportedPortIsTheNumberEndingACompleteLineWithTheMarker) {
  struct Case {
    std::string text, marker;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"41234\n", "", 41234},                  // a port file
      {"4123", "", std::nullopt},              // still being written
      {"", "", std::nullopt},
      {"ACCEPT 127.0.0.1:45409\n", "ACCEPT", 45409},
      {"Using default temp DH parameters\nACCEPT 127.0.0.1:45409\n", "ACCEPT", 45409},
      {"ACCEPT 127.0.0.1:4540", "ACCEPT", std::nullopt},
      {"Azurite Blob service is starting on 127.0.0.1:0\n"
       "Azurite Blob service successfully listens on https://127.0.0.1:38001\n",
       "successfully listens on", 38001},
      {"Azurite Blob service is starting on 127.0.0.1:0\n", "successfully listens on", std::nullopt},
      {"listening on 127.0.0.1:http\n", "listening", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reported_port(c.text, c.marker), c.port) << c.text;
}

TEST(NetServerProcess, NothingAnswersOnAClosedPortWhileItIsHeld) {
  const ClosedPort closed;
  EXPECT_GT(closed.port(), 0);
  EXPECT_FALSE(port_open(closed.port()));
  int port = 0;
  int fd = bind_loopback(&port, /*reuse_address=*/false);
  EXPECT_NE(port, closed.port());
  ::close(fd);
}

TEST(NetServerProcess, AProgramThatReportsNoPortFailsAtOnce) {
  ServerProcess process;
  const std::string file = ::testing::TempDir() + "/no-port-" + std::to_string(::getpid());
  EXPECT_FALSE(process.start({"/bin/true"}, {}, PortReport{file, ""}, 60'000));
  EXPECT_FALSE(process.running());
}

}  // namespace
}  // namespace vayl::testing

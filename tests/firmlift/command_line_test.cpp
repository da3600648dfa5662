#include "firmlift/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/fl_command.h"
#include "platform/clock/event_loop.h"
#include "sim/scenario_bus.h"

namespace tavrin::firmlift {
namespace {

TEST(FirmLiftCommandLine, SplitRulesAndRuns) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* text;
    Args want;
  } cases[] = {
      {"fw.hex 0101 touchbench 82 BA /s", {"fw.hex", "0101", "touchbench", "82", "BA", "/s"}},
      {"\"C:/My Files/fw.hex\" 0101 tb 82 BA /s", {"C:/My Files/fw.hex", "0101", "tb", "82", "BA", "/s"}},
      {"a  b", {"a", "", "b"}},                 // two blanks leave an empty argument
      {"x\"y z\"w", {"xy zw"}},                  // quotes copy blanks, without themselves
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},  // ten at most
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.want) << c.text;
  // At most 1023 characters an argument.
  EXPECT_EQ(SplitCommandLine(std::string(2000, 'a'))[0].size(), 1023u);

  // An argument vector that arrived split is taken as it is: blanks, quotes and long paths kept
  // (a quote dropped would name a neighbouring file; a path cut at 1023 characters another one).
  const std::string longPath = "/tmp/" + std::string(1115, 'd') + ".hex";
  const char* argv[] = {"firmlift", "/tmp/my fw.hex", "q\"x.hex", longPath.c_str(), "", "/f"};
  EXPECT_EQ(ArgumentsFromVector(6, argv), (Args{"/tmp/my fw.hex", "q\"x.hex", longPath, "", "/f"}));
  const Args given = {"/tmp/my fw.hex", "0101", "touchbench", "82", "BA", "/s"};

  EXPECT_EQ(ChooseRun(given), RunKind::Silent);
  EXPECT_EQ(ChooseRun({"x.hex", "/s"}), RunKind::Usage) << "argument 5 is empty";
  EXPECT_EQ(ChooseRun({"x.hex", "", "/f"}), RunKind::Dialog);
  EXPECT_EQ(ChooseRun({}), RunKind::Usage);

  for (auto [code, status] : {std::pair{0, 0}, {-1, 255}, {-16, 240}, {-999, 25}, {-5, 251}}) {
    EXPECT_EQ(ExitStatus(code), status) << code;
    EXPECT_EQ(CodeFromExitStatus(status), code) << status;
  }
}

// An adapter TAVRIN_I2C_ADAPTER names that cannot be used is said (the search goes on without it).
TEST(FirmLiftCommandLine, AnUnusableAdapterIsSaid) {
  for (const char* node : {"/nonexistent/i2c-9", "/etc/hostname"}) {
    ::setenv("TAVRIN_I2C_ADAPTER", node, 1);
    auto choice = sim::ScenarioBus::Make("empty");
    ASSERT_TRUE(choice.bus) << choice.error;
    VirtualEventLoop loop;
    std::ostringstream out, err;
    cli::FlOptions o;
    EXPECT_EQ(cli::RunFlSearch(o, *choice.bus, loop, out, err), 0);
    EXPECT_NE(err.str().find(std::string("TAVRIN_I2C_ADAPTER: ") + node), std::string::npos) << err.str();
    ::unsetenv("TAVRIN_I2C_ADAPTER");
  }
}

}  // namespace
}  // namespace tavrin::firmlift

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "halvane_gateway_sim/gateway.hpp"

// The demo's terminal: a line a second per connected device with as many of its status
// members (then its rates) as fit the terminal's width, and a line for every command sent
// and every response, cut to the width. Device text is written escaped, so it cannot move the
// cursor or change colours.
namespace halvane_gateway_sim::demo {

class TerminalSummary final : public SessionObserver {
 public:
  explicit TerminalSummary(std::ostream& out) : out_(out) {}

  void opened(const std::shared_ptr<Session>& session) override;
  void received(const Session& session, const MessageView& message) override;
  void sent(const Session& session, const MessageView& message) override;
  void ended(const Session& session) override;
  void refused(const Session& session, std::string_view reason) override;

  // What the lines mean, once.
  void print_legend();
  // The once-a-second lines.
  void print_second();

 private:
  struct Device {
    int open_sessions = 0;
    boost::json::object status;
    std::uint64_t status_updates = 0;  // since the last line
    std::uint64_t frames = 0;
  };
  void print(const std::string& line);

  std::ostream& out_;
  std::map<std::string, Device> devices_;
};

// Device text in a terminal: printable ASCII as it is, anything else as \xNN, so that no
// byte of it is a control sequence.
std::string escaped(std::string_view text);

// The terminal's width in columns: the terminal's own, else $COLUMNS, else 80.
std::size_t terminal_width();

// `members`, each "name=value", joined by blanks after `head`, as many as fit `width`
// columns (a value counts one column per character); "…" marks members left out.
std::string fit_line(const std::string& head, const std::vector<std::string>& members, std::size_t width);

}  // namespace halvane_gateway_sim::demo

// Service calls from robot components to the Gateway, over a real bridge connection.
#include "bridge_harness.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "bridge/pending_calls.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace halvane_test {
namespace {

using halvane_gateway_sim::ServiceAnswers;
using halvane_ros2_bridge::handle_service_response;
using halvane_ros2_bridge::PendingServiceCall;
using halvane_ros2_bridge::send_service_request;

// Cases start a simulated Gateway and a bridge, wait until the bridge has a connection it can send
// on, and then call send_service_request from the test's own coroutine. The request map stays with
// the test, so the id that the call writes into it is also what the test puts into its answers.
// Checks on bridge_state().service_calls show whether a call that has ended left its entry behind.
class ServiceCalls : public BridgeTest {
 protected:
  // A bridge whose Gateway answers nothing by itself: the test answers.
  asio::awaitable<std::shared_ptr<Session>> connected() {
    // Having a session is not enough: a request made before the connection is published fails
    // instead of being sent, so callers go on only after the first status update.
    auto s = co_await session();
    co_await next(*s, "status_update");  // sent after the connection was published
    co_return s;
  }
  // With Mode::never a call stays open until the test sends a service_response or the time limit
  // passes.
  void start(ServiceAnswers::Mode mode = ServiceAnswers::Mode::never) {
    GatewayOptions options;
    options.service_answers.mode = mode;
    start_gateway(options);
    start_bridge();
  }
};

// Two calls are open at once and B is answered before A. Pairing answers with requests by order of
// arrival would hand each caller the other's data.
TEST_F(ServiceCalls, AnswersReachTheirOwnRequestsInWhateverOrderTheyCome) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connected();
    json::object first{{"service", "a"}};
    // The request_id stands between two other keys, so the position check below can tell an
    // overwrite in place from a removal and a new insertion, which would put the key last.
    json::object second{{"service", "b"}, {"request_id", "keep-my-place"}, {"after", 1}};
    std::optional<json::object> first_result, second_result;
    auto exec = co_await asio::this_coro::executor;
    // Spawned rather than awaited, because this coroutine has to go on and play the Gateway while
    // both calls wait. The requests are then expected on the connection in the order of the
    // spawns.
    asio::co_spawn(
        exec, [&]() -> asio::awaitable<void> { first_result = co_await send_service_request(first, 5.0); },
        asio::detached);
    asio::co_spawn(
        exec, [&]() -> asio::awaitable<void> { second_result = co_await send_service_request(second, 5.0); },
        asio::detached);
    const auto req_a = co_await next(*s, "service_request");
    const auto req_b = co_await next(*s, "service_request");
    // The id is written into the caller's own map, in place when it had one.
    EXPECT_EQ(data_of(req_a), first);
    EXPECT_EQ(data_of(req_b), second);
    EXPECT_EQ(std::next(second.begin())->key(), "request_id");
    const std::string id_a(first.at("request_id").as_string());
    // Eight lowercase hex digits, as in "0a1b2c3d".
    EXPECT_EQ(id_a.size(), 8u);
    EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bridge_state().service_calls.size(), 2u);

    co_await send_message(*s, "service_response", "request_id", second.at("request_id"), "value", "B");
    co_await send_message(*s, "service_response", "request_id", id_a, "value", "A");
    // Detached coroutines leave nothing to await, so the results are polled: at most 200 rounds of
    // 5 ms, about one second, ending early once both are set.
    for (int i = 0; i < 200 && !(first_result && second_result); ++i) co_await sleep_for(5ms);
    // The caller gets the whole data of the response, request_id included, and not the value
    // alone.
    EXPECT_EQ(first_result, (json::object{{"request_id", id_a}, {"value", "A"}}));
    CO_ASSERT_TRUE(second_result);
    EXPECT_EQ(second_result->at("value"), "B");
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);
  });
}

// The answers here are one for a call that has timed out, two that carry no usable id, and a
// second one for an id that has already been answered.
TEST_F(ServiceCalls, LateDuplicateAndStrayAnswersChangeNothing) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connected();
    json::object late{{"service", "slow"}};
    // A timeout comes back as an ordinary error map, not as an exception.
    const auto timed_out = co_await send_service_request(late, 0.2);
    EXPECT_EQ(timed_out, (json::object{{"status", "error"}, {"message", "service request timeout"}}));
    // The id is still in the caller's map after the timeout, which lets the test address a call
    // that no longer exists.
    co_await send_message(*s, "service_response", "request_id", late.at("request_id"));

    json::object once{{"service", "once"}};
    std::optional<json::object> result;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { result = co_await send_service_request(once, 5.0); },
        asio::detached);
    co_await next(*s, "service_request");
    const std::string id(once.at("request_id").as_string());
    // The hex id is parsed and sent as a JSON number: "0000002a" would go out as 42. The modulo
    // keeps it to eight decimal digits at most.
    co_await send_message(*s, "service_response", "request_id",
                          std::stoll(id, nullptr, 16) % 100000000);  // a number never matches
    co_await send_message(*s, "service_response", "other", 1);       // no id at all
    co_await send_message(*s, "service_response", "request_id", id, "n", 1);
    co_await send_message(*s, "service_response", "request_id", id, "n", 2);
    for (int i = 0; i < 200 && !result; ++i) co_await sleep_for(5ms);
    CO_ASSERT_TRUE(result);
    EXPECT_EQ(result->at("n"), 1);
    // The result was set by the first answer, so this pause gives the duplicate time to be read
    // before the final checks.
    co_await sleep_for(100ms);
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);
  });
  // Looked at after run() has returned, so that the whole exchange is covered.
  EXPECT_FALSE(log.contains("WARNING recv_loop error: "));
}

// The Gateway answers at once here, yet the limit wins: the call sends its request and then does
// not wait for the answer.
TEST_F(ServiceCalls, TimeLimitOfZeroOrLessTimesOutRightAfterTheSend) {
  start(ServiceAnswers::Mode::immediately);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connected();
    for (const double limit : {0.0, -1.0}) {
      json::object request{{"service", "now"}};
      EXPECT_EQ((co_await send_service_request(request, limit)).at("message"), "service request timeout");
      // Receiving the request shows that it was sent in spite of the timeout. It also uses the
      // message up before the next round sends its own.
      co_await next(*s, "service_request");
    }
  });
}

TEST_F(ServiceCalls, DefaultTimeLimitIsFifteenSeconds) {
  start();
  // The call alone takes 15 s, so run() is passed a longer bound of 40 s.
  run(
      [&]() -> asio::awaitable<void> {
        co_await connected();
        json::object request{{"service", "never"}};
        const auto start = std::chrono::steady_clock::now();
        const auto result = co_await send_service_request(request);
        EXPECT_EQ(result.at("message"), "service request timeout");
        // The lower bound lies 100 ms under the 15 s to allow for small timing differences.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 14900ms);
      },
      40s);
}

TEST_F(ServiceCalls, SuccessReturnsTheAnswersDataItself) {
  start(ServiceAnswers::Mode::immediately);
  run([&]() -> asio::awaitable<void> {
    co_await connected();
    json::object request{{"service", "get_location"}};
    // On success nothing is wrapped around the answer: its status and request_id stand at the top
    // level, where an error map would have its status and message.
    const auto result = co_await send_service_request(request, 5.0);
    EXPECT_EQ(result.at("request_id"), request.at("request_id"));
    EXPECT_EQ(result.at("status"), "ok");
  });
}

TEST_F(ServiceCalls, CancellingTheCallerRemovesItsEntry) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await connected();
    asio::cancellation_signal cancel;
    bool cancelled = false;
    json::object request{{"service", "never"}};
    const auto executor = co_await asio::this_coro::executor;
    // The slot is bound to the completion handler, so emitting the signal cancels this one call
    // and not the test's coroutine. The handler receives the outcome as an exception_ptr; a null
    // one means that the call ended normally and leaves cancelled at false.
    asio::co_spawn(executor, send_service_request(request, 10.0),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, json::object) {
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& error) {
                       cancelled = error.code() == asio::error::operation_aborted;
                     }
                   }));
    // The call must have registered its entry before it is cancelled, otherwise the later count of
    // zero would prove nothing.
    co_await sleep_for(100ms);
    EXPECT_EQ(bridge_state().service_calls.size(), 1u);
    // A coroutine started with co_spawn reacts by default to terminal cancellation only; a weaker
    // type would be filtered out.
    cancel.emit(asio::cancellation_type::terminal);
    // Time for the coroutine to unwind and for its completion handler to run.
    co_await sleep_for(50ms);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);
  });
}

// The caller's cancellation comes first: an answer in the same turn, before the waiter
// resumes, does not turn it into a success, and the call is given up.
TEST(PendingServiceCall, AnAnswerAfterTheCallersCancellationDoesNotSwallowIt) {
  // The loop is driven by hand, without bridge or Gateway, which fixes the order of the steps
  // exactly.
  asio::io_context loop;
  PendingServiceCall call(loop.get_executor());
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool answered = false;
  asio::co_spawn(
      loop, call.wait(std::chrono::seconds(10)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<json::object> answer) {
        failure = e;
        answered = answer.has_value();
      }));
  loop.poll();  // parked
  ASSERT_TRUE(call.pending());
  // On the loop's thread, where the coroutine's cancellation is emitted at once.
  asio::post(loop, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    call.resolve(json::object{{"status", "ok"}});
  });
  // Returns as soon as the loop has no work left. The 5 s lie below the 10 s of the wait, so a
  // cancellation that was lost shows up as a missing failure and not as a timeout.
  loop.run_for(std::chrono::seconds(5));
  EXPECT_FALSE(answered);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

// An inline command holds the commands behind it, not the answers to its own requests: the
// receive loop reads on while it runs.
TEST_F(ServiceCalls, RequestFromAnInlineCommandIsAnsweredWhileLaterCommandsWaitTheirTurn) {
  GatewayOptions options;  // answers at once
  start_gateway(options);
  TestRobot robot;
  robot.skills.handle_command = [](json::object& message) -> asio::awaitable<json::value> {
    if (message.at("data").at("command_type") != "ASK") co_return json::object{{"status", "ok"}};
    json::object request{{"service", "inline"}};
    // The handler is suspended here until the answer arrives through the receive loop that also
    // delivered this command. If that loop waited for the handler, the call could only end at its
    // 10 s limit.
    json::object response = co_await send_service_request(request, 10.0);
    json::object result{{"status", "done"}};
    result["response"] = std::move(response);
    co_return result;
  };
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connected();
    co_await send_command(*s, "ASK", 1);
    // Something other than a command, for the receive loop to read between the two.
    co_await send_message(*s, "pong");
    co_await send_command(*s, "ECHO", 2);  // inline too: after ASK has answered
    // The 8 s are shorter than the handler's limit of 10 s, so a call that merely times out fails
    // here already.
    const auto first = data_of(co_await next(*s, "command_response", 8s));
    EXPECT_EQ(first.at("command_id"), 1);
    EXPECT_EQ(first.at("status"), "done");
    EXPECT_NE(first.at("response").at("status"), "error") << first;
    const auto second = data_of(co_await next(*s, "command_response"));
    EXPECT_EQ(second.at("command_id"), 2);
  });
  EXPECT_FALSE(log.contains("WARNING recv_loop error: "));
}

// Tells a request that could not be sent from one that got no answer. Both have the status
// "error", so the start of the message decides: "service request timeout" gives false.
bool failed(const json::object& result) {
  return result.at("status") == "error" &&
         std::string_view(result.at("message").as_string()).starts_with("service request failed: ");
}

TEST_F(ServiceCalls, WithoutAPublishedConnectionTheRequestFailsAndLeavesNoEntry) {
  GatewayOptions options;
  options.welcome_text.reset();  // the bridge waits 5 s for a welcome before it publishes
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await s->next_message(5s);  // the auth
    json::object before{{"service", "x"}};
    // The socket is open and the auth has been sent, but without a welcome the connection is not
    // published yet, so there is nothing to send on.
    EXPECT_TRUE(failed(co_await send_service_request(before, 1.0)));
    // The id is written before the send is tried, so a failed request keeps it.
    EXPECT_TRUE(before.contains("request_id"));
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);

    // Published, then closed; the next connection is refused, so the bridge pauses with the
    // closed one.
    co_await next(*s, "status_update", 10s);
    gateway->stop();
    // The bridge must have noticed the close before the second request is made, or that request
    // could still meet the old state.
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s));
    json::object after{{"service", "y"}};
    EXPECT_TRUE(failed(co_await send_service_request(after, 1.0)));
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);
  });
}

TEST(ServiceCallsWithoutABridge, FailAtOnceAndLeaveTheRequestAlone) {
  const json::object result = halvane_test_support::run_bounded([]() -> asio::awaitable<json::object> {
    json::object request{{"service", "x"}};
    json::object answer = co_await send_service_request(request, 1.0);
    // Whether a bridge runs is checked before the id is written, unlike with a failed send, which
    // leaves an id in the map.
    EXPECT_FALSE(request.contains("request_id"));
    co_return answer;
  }());
  EXPECT_EQ(result, (json::object{{"status", "error"},
                                  {"message", "service request failed: no bridge runs on this event loop"}}));
}

TEST_F(ServiceCalls, BadArgumentsFailBeforeAnythingIsRegistered) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await connected();
    // With json::value arguments the types are known only at run time. A wrong one is reported by
    // std::invalid_argument instead of an error map.
    json::value not_a_map = "x";
    bool threw_data = false, threw_timeout = false;
    try {
      co_await send_service_request(not_a_map, json::value(1));
    } catch (const std::invalid_argument&) {
      threw_data = true;
    }
    json::value request = json::object{{"service", "x"}};
    try {
      // The request is a proper map and only the limit is wrong: the string "15" is refused, not
      // converted to a number.
      co_await send_service_request(request, json::value("15"));
    } catch (const std::invalid_argument&) {
      threw_timeout = true;
    }
    EXPECT_TRUE(threw_data);
    EXPECT_TRUE(threw_timeout);
    // The missing id shows that the time limit is checked before the map is touched.
    EXPECT_FALSE(request.as_object().contains("request_id"));
    EXPECT_EQ(bridge_state().service_calls.size(), 0u);
  });
}

TEST(ServiceResponses, OnlyMapsWithAScalarIdAreAccepted) {
  asio::io_context io;  // no bridge on it: the checks alone
  const auto loop = io.get_executor();
  // The number 5 is no map and an array is no scalar, so both throw. A null id passes the check,
  // as it is a scalar.
  EXPECT_THROW(handle_service_response(loop, json::value(5)), std::invalid_argument);
  EXPECT_THROW(handle_service_response(loop, json::object{{"request_id", json::array{}}}), std::invalid_argument);
  EXPECT_NO_THROW(handle_service_response(loop, json::object{{"request_id", nullptr}}));
}

}  // namespace
}  // namespace halvane_test

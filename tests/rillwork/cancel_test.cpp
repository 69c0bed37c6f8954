// Cancellation and progress through the framework's loop, driven over real
// pipes by a scripted client that writes its lines one step at a time and
// reads the replies as they come.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "platform/os.h"
#include "rillwork/server.h"
#include "test_support.h"

namespace {

using rillwork::Json;
using rillwork::McpServer;
using rillwork::ToolContext;
using rillwork::ToolDefinition;
using test_support::make_pipe;
using test_support::Pipe;
using namespace rillwork_test;

using namespace std::chrono_literals;

// "hold" runs until its request is cancelled (at most k_wait), then yields
// "ended" as if it had finished: the framework must still send no reply.
// "progress" sends the progress values of its arguments, then yields "done".
// "echo" yields its arguments. Every call is recorded.
struct Tools {
  std::mutex mutex;
  std::vector<std::string> called;
  std::promise<void> hold_started;
  std::atomic<bool> hold_saw_cancel{false};

  McpServer server() {
    std::vector<ToolDefinition> tools;
    for (const char* name : {"hold", "progress", "echo"})
      tools.push_back(ToolDefinition{name, "", Json{{"type", "object"}}});
    return McpServer("cancel-server", "1.0.0", std::move(tools),
                     [this](std::string name, Json arguments, ToolContext& context) -> rillwork::Result<Json> {
                       {
                         std::lock_guard lock(mutex);
                         called.push_back(name + " " + arguments.dump());
                       }
                       if (name == "hold") {
                         hold_started.set_value();
                         const auto until = std::chrono::steady_clock::now() + k_wait;
                         while (!context.cancelled() && std::chrono::steady_clock::now() < until)
                           std::this_thread::sleep_for(1ms);
                         hold_saw_cancel = context.cancelled();
                         return Json("ended");
                       }
                       if (name == "progress") {
                         for (const auto& step : arguments) context.send_progress(step.get<std::int64_t>(), "step");
                         return Json("done");
                       }
                       return arguments;
                     });
  }
};

TEST(RillworkCancel, RunningQueuedUnknownAndFinishedRequests) {
  platform::prepare_process();
  Tools tools;
  McpServer server = tools.server();
  Client client(server);
  auto started = tools.hold_started.get_future();

  client.send(call("1", "hold", "{}"));
  ASSERT_EQ(started.wait_for(k_wait), std::future_status::ready);
  // Read while "hold" runs: two queued calls, a cancel of the second of
  // them, a cancel that names nothing, then the cancel of the running one.
  client.send(call("2", "echo", R"("two")") + call("\"3\"", "echo", R"("three")") + cancel("\"3\"") + cancel("99") +
              cancel("1"));
  EXPECT_EQ(client.output().wait_lines(1), text_reply("2", "two"));
  EXPECT_TRUE(tools.hold_saw_cancel);
  // Request 2 has finished: a cancel for it does nothing, and the next
  // request is answered.
  client.send(cancel("2") + call("4", "echo", R"("four")"));
  EXPECT_EQ(client.finish(), text_reply("2", "two") + text_reply("4", "four"));
  std::lock_guard lock(tools.mutex);
  EXPECT_EQ(tools.called, (std::vector<std::string>{"hold {}", R"(echo "two")", R"(echo "four")"}));
}

TEST(RillworkCancel, ACancelledRequestGetsNoReplyEvenWhenItsHandlerSucceeds) {
  platform::prepare_process();
  Tools tools;
  McpServer server = tools.server();
  Client client(server);
  auto started = tools.hold_started.get_future();
  client.send(call("\"h\"", "hold", "{}"));
  ASSERT_EQ(started.wait_for(k_wait), std::future_status::ready);
  // A cancel whose id is the same number written as a string names another request.
  client.send(cancel("5") + call("5", "echo", "5") + cancel("\"h\""));
  EXPECT_EQ(client.finish(), text_reply("5", "5"));
  EXPECT_TRUE(tools.hold_saw_cancel);
}

// A request may carry a progress token in "params"."_meta": a string or an
// integer gets the handler's progress lines, in order and before the reply;
// anything else runs the same request without them.
TEST(RillworkProgress, ProgressLinesForUsableTokensOnly) {
  platform::prepare_process();
  const auto progress = [](const std::string& token, int value) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"step","progress":)" +
           std::to_string(value) + R"(,"progressToken":)" + token + "}}\n";
  };
  const struct {
    const char* description;
    std::string meta;
    std::string expected;
  } cases[] = {
      {"a string token", R"("_meta":{"progressToken":"abc"},)",
       progress(R"("abc")", 1) + progress(R"("abc")", 2) + text_reply("1", "done")},
      {"an integer token", R"("_meta":{"progressToken":-7},)",
       progress("-7", 1) + progress("-7", 2) + text_reply("1", "done")},
      {"a token that is a fraction", R"("_meta":{"progressToken":1.5},)", text_reply("1", "done")},
      {"a token that is true", R"("_meta":{"progressToken":true},)", text_reply("1", "done")},
      {"a token that is an object", R"("_meta":{"progressToken":{}},)", text_reply("1", "done")},
      {"a null token", R"("_meta":{"progressToken":null},)", text_reply("1", "done")},
      {"_meta that is not an object", R"("_meta":"abc",)", text_reply("1", "done")},
      {"no token", "", text_reply("1", "done")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    Tools tools;
    McpServer server = tools.server();
    Client client(server);
    client.send(call("1", "progress", "[1,2]", row.meta));
    EXPECT_EQ(client.finish(), row.expected);
  }
}

}  // namespace

// A stand-in for tallowfen-skill-host that misbehaves in ways the real one
// never does, for the Qt client's tests. Its behaviour comes from the
// environment variable FAKE_HOST_MODE:
//   garbage      after its first line, before each reply: a line that is not
//                UTF-8, one that is not JSON, a reply to an id never asked,
//                a message of unknown type
//   crash_after  answers one request, then aborts while the others wait
//   exit_after   answers one request, then exits with status 7
//   ignore_eof   answers requests and keeps running after its input ends
//   slow_start   writes its first line only after 300 ms; answers every
//                request with "written early" when input came before it
//   not_a_host   its first line is not "capabilitiesReady"
//   wrong_id     answers its first request with an id never asked
//   long_lines   before its first answer: an unended line longer than the
//                client keeps (ended later), a log line of 100 KiB and log
//                lines ended by carriage returns only
//   console      for the Skill Console's screenshot: offers "run_command"
//                (answers as vexil-cmd would for "echo", and for "xline N"
//                as for a command writing N "x" in one line), "index_files"
//                (reports 30% progress, then is held) and "wait_for_lock"
//                (held); held calls work as "hold" below
// Every request it answers gets a toolResult whose "result" is the request's
// "tool" member (or "type" when it has none), except:
//   listTools          the current tools, as the host answers it
//   reloadSkill        "ok"; the tools change to the next list (see below)
//   tool "big"         a text of 64,000,000 "x"
//   tool "huge"        a text of 129 MiB "x": a line longer than the client
//                      keeps
//   tool "fail"        first a skillLoadFailed for "needy"
//   tool "status"      first two skillStatus lines for "files": "exited"
//                      (exit code 3, "boom" on standard error), then
//                      "restarting"
//   tool "change"      (concurrent mode) the tools change to the next list,
//                      announced by capabilitiesChanged
// The tool lists follow each other: [t], [s, t, u], [s, u], [t], ...
// With TALLOWFEN_CONCURRENT=1 it speaks the host's concurrent mode:
//   tool "hold"        not answered until a call to "release" comes, which is
//                      answered first, then the held ones, latest first
//   "progress": true   two toolProgress lines before the answer
//   cancelToolCall     a held call is answered "tool call cancelled" at once;
//                      any other id gets nothing; either way the log says
//                      "cancelled ID"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

void writeLine(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

json tool(const std::string& name) {
  return json{{"description", "d"}, {"inputSchema", {{"type", "object"}}}, {"name", name}};
}

const std::vector<std::vector<std::string>> k_lists{{"t"}, {"s", "t", "u"}, {"s", "u"}};

json toolsOf(std::size_t list) {
  json tools = json::array();
  for (const auto& name : k_lists[list % k_lists.size()]) tools.push_back(tool(name));
  return tools;
}

json reply(const json& request, json result) {
  return json{{"id", request.value("id", json())}, {"result", std::move(result)}, {"type", "toolResult"}};
}

// The tools before and after a change, as the host announces it.
json change(std::size_t before, std::size_t after) {
  const json old = toolsOf(before);
  const json now = toolsOf(after);
  json added = json::array();
  json removed = json::array();
  for (const auto& item : now) {
    if (std::find(old.begin(), old.end(), item) == old.end()) added.push_back(item);
  }
  for (const auto& item : old) {
    if (std::find(now.begin(), now.end(), item) == now.end()) removed.push_back(item);
  }
  return json{{"added", added}, {"removed", removed}, {"type", "capabilitiesChanged"}};
}

bool inputWaiting() {
  pollfd input{0, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

}  // namespace

// The console mode's tools: one with a schema as vexil-cmd's, two that take
// their time.
json consoleTools() {
  json command = tool("run_command");
  command["description"] = "Execute a shell command (a stand-in)";
  command["inputSchema"] = {
      {"properties", {{"command", {{"description", "The shell command to execute"}, {"type", "string"}}}}},
      {"required", {"command"}},
      {"type", "object"}};
  json index = tool("index_files");
  index["description"] = "Index a folder's files, reporting progress";
  json wait = tool("wait_for_lock");
  wait["description"] = "Wait until a lock is free";
  return json::array({command, index, wait});
}

int main() {
  const char* variable = std::getenv("FAKE_HOST_MODE");
  const std::string mode = variable ? variable : "";
  const char* concurrentVariable = std::getenv("TALLOWFEN_CONCURRENT");
  const bool concurrent = concurrentVariable && std::string(concurrentVariable) == "1";
  std::cerr << "2026-01-01T00:00:00.000000Z  INFO fake_host: mode " << mode << (concurrent ? " concurrent" : "")
            << std::endl;
  bool early = false;
  if (mode == "slow_start") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    early = inputWaiting();
  }
  std::size_t list = 0;
  if (mode == "not_a_host") {
    writeLine(R"({"type":"hello"})");
  } else if (mode == "console") {
    writeLine(json{{"tools", consoleTools()}, {"type", "capabilitiesReady"}}.dump());
  } else {
    writeLine(json{{"tools", toolsOf(list)}, {"type", "capabilitiesReady"}}.dump());
  }
  std::string line;
  int answered = 0;
  std::vector<json> held;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line, nullptr, false);
    if (mode == "crash_after" && answered == 1) std::abort();
    if (mode == "exit_after" && answered == 1) return 7;
    if (mode == "garbage") {
      writeLine("{\"type\":\"toolResult\",\"id\":1,\"result\":\"\xff\xfe\"}");
      writeLine("this is not json");
      writeLine(json{{"id", 999999}, {"result", "never asked"}, {"type", "toolResult"}}.dump());
      writeLine(R"({"type":"somethingNew"})");
    }
    if (mode == "long_lines" && answered == 0) {
      const std::string chunk(1 << 20, 'y');
      for (int i = 0; i < 130; ++i) std::cout << chunk;
      std::cout << '\n';
      std::cout.flush();
      std::cerr << std::string(100 * 1024, 'z') << "\nstep 1\rstep 2\rstep 3\n";
      std::cerr.flush();
    }
    const std::string type = request.value("type", std::string());
    const std::string name = request.value("tool", std::string());
    if (early) {
      writeLine(reply(request, "written early").dump());
    } else if (type == "listTools") {
      writeLine(json{{"id", request.value("id", json())}, {"tools", toolsOf(list)}, {"type", "toolResult"}}.dump());
    } else if (type == "reloadSkill") {
      writeLine(reply(request, "ok").dump());
      writeLine(change(list, list + 1).dump());
      ++list;
    } else if (concurrent && type == "cancelToolCall") {
      std::cerr << "cancelled " << request["id"].dump() << std::endl;
      for (auto it = held.begin(); it != held.end(); ++it) {
        if ((*it)["id"] != request["id"]) continue;
        writeLine(json{{"error", "tool call cancelled"}, {"id", request["id"]}, {"type", "toolError"}}.dump());
        held.erase(it);
        break;
      }
      continue;
    } else if (concurrent && (name == "hold" || name == "index_files" || name == "wait_for_lock")) {
      if (name == "index_files" && request.value("progress", false)) {
        writeLine(json{
            {"id", request["id"]}, {"message", "indexing"}, {"progress", 3}, {"total", 10}, {"type", "toolProgress"}}
                      .dump());
      }
      held.push_back(request);
      continue;
    } else if (mode == "console" && name == "run_command" &&
               request["args"].value("command", std::string()).rfind("xline ", 0) == 0) {
      const auto bytes = std::stoul(request["args"].value("command", std::string()).substr(6));
      writeLine(reply(request, json{{"exit_code", 0},
                                    {"stderr", ""},
                                    {"stderr_truncated", false},
                                    {"stdout", std::string(bytes, 'x')},
                                    {"stdout_truncated", false}}
                                   .dump())
                    .dump());
    } else if (mode == "console" && name == "run_command") {
      const std::string text = request["args"].value("command", std::string());
      const std::string echoed = text.rfind("echo ", 0) == 0 ? text.substr(5) + "\n" : std::string();
      writeLine(reply(request, json{{"exit_code", 0},
                                    {"stderr", ""},
                                    {"stderr_truncated", false},
                                    {"stdout", echoed},
                                    {"stdout_truncated", false}}
                                   .dump())
                    .dump());
    } else if (concurrent && name == "change") {
      writeLine(change(list, list + 1).dump());
      ++list;
      writeLine(reply(request, "change").dump());
    } else if (name == "huge") {
      writeLine(reply(request, std::string(std::size_t{129} << 20, 'x')).dump());
    } else if (name == "big") {
      writeLine(reply(request, std::string(64000000, 'x')).dump());
    } else {
      if (name == "status") {
        writeLine(R"({"exitCode":3,"skill":"files","state":"exited","stderrTail":"boom\n","type":"skillStatus"})");
        writeLine(R"({"skill":"files","state":"restarting","type":"skillStatus"})");
      }
      if (name == "fail") {
        writeLine(R"({"missing":["no-such-prog"],"reason":"missing_deps","skill":"needy","type":"skillLoadFailed"})");
      }
      if (concurrent && request.value("progress", false)) {
        writeLine(
            json{{"id", request["id"]}, {"message", "half"}, {"progress", 1}, {"total", 2}, {"type", "toolProgress"}}
                .dump());
        writeLine(json{{"id", request["id"]}, {"progress", 2}, {"type", "toolProgress"}}.dump());
      }
      json answer = reply(request, name.empty() ? type : name);
      if (mode == "wrong_id" && answered == 0) answer["id"] = 424242;
      writeLine(answer.dump());
      if (concurrent && name == "release") {
        for (auto it = held.rbegin(); it != held.rend(); ++it) writeLine(reply(*it, "hold").dump());
        held.clear();
      }
    }
    ++answered;
  }
  if (mode == "ignore_eof") std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

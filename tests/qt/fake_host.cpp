// A stand-in for tallowfen-skill-host that misbehaves in ways the real one
// never does, for the Qt client's tests. Its behaviour comes from the
// environment variable FAKE_HOST_MODE:
//   garbage      after its first line, before each reply: a line that is not
//                UTF-8, one that is not JSON, a reply to an id never asked,
//                a message of unknown type
//   crash_after  answers one request, then aborts while the others wait
//   exit_after   answers one request, then exits with status 7
//   ignore_eof   answers requests and keeps running after its input ends
//   slow_start   writes its first line only after 300 ms
// Every request it answers gets a toolResult whose "result" is the request's
// "tool" member (or "type" when it has none).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

void writeLine(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

void answer(const nlohmann::json& request) {
  const std::string result = request.value("tool", request.value("type", std::string()));
  writeLine(
      nlohmann::json{{"id", request.value("id", nlohmann::json())}, {"result", result}, {"type", "toolResult"}}.dump());
}

}  // namespace

int main() {
  const char* variable = std::getenv("FAKE_HOST_MODE");
  const std::string mode = variable ? variable : "";
  std::cerr << "2026-01-01T00:00:00.000000Z  INFO fake_host: mode " << mode << std::endl;
  if (mode == "slow_start") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writeLine(R"({"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}],"type":"capabilitiesReady"})");
  std::string line;
  int answered = 0;
  while (std::getline(std::cin, line)) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (mode == "crash_after" && answered == 1) std::abort();
    if (mode == "exit_after" && answered == 1) return 7;
    if (mode == "garbage") {
      writeLine("{\"type\":\"toolResult\",\"id\":1,\"result\":\"\xff\xfe\"}");
      writeLine("this is not json");
      writeLine(nlohmann::json{{"id", 999999}, {"result", "never asked"}, {"type", "toolResult"}}.dump());
      writeLine(R"({"type":"somethingNew"})");
    }
    answer(request);
    ++answered;
  }
  if (mode == "ignore_eof") std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

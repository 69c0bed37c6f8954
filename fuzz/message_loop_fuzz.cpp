// The host's front-end loop on arbitrary input, its replies read from a real
// pipe, with an in-process registry whose skills folder is empty. Properties:
// every non-blank line that is JSON gets its reply (with an empty registry
// exactly one), in order and carrying the request's id; every line written is
// compact, sorted and reads back to the value written; reading stops at the
// first line that is not UTF-8, with an error.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "message_loop.h"
#include "pipe_peer.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"

using tallowfen::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (fuzz::silence_logs(), true);
  (void)silenced;
  const auto input = fuzz::as_text(data, size);

  const auto expected = fuzz::expected_input(input);
  std::vector<Json> expected_ids;
  for (const auto& message : expected.messages) expected_ids.push_back(fuzz::id_of(message));

  tallowfen::SkillRegistry registry({"/nonexistent/tallowfen-fuzz-skills"});
  tallowfen::StringSource source{std::string(input)};
  fuzz::OutputPeer peer;
  const auto outcome = tallowfen::run_message_loop(registry, source, peer.output());
  bool complete = false;
  const auto replies = peer.finish(complete);

  FUZZ_CHECK(outcome.ok() != expected.stops_with_error, "the loop's outcome does not match the input's UTF-8");
  FUZZ_CHECK(complete, "output that does not end with a line feed");
  FUZZ_CHECK(replies.size() == expected_ids.size(), "not one reply per message");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto reply = tallowfen::parse_json(replies[i]);
    FUZZ_CHECK(reply.ok() && reply->is_object(), "a line that is not a JSON object");
    FUZZ_CHECK(tallowfen::to_compact(*reply) == replies[i], "a line that is not compact and sorted");
    FUZZ_CHECK(reply->contains("type") && (*reply)["type"].is_string(), "a reply without a type");
    FUZZ_CHECK(reply->contains("id") && (*reply)["id"] == expected_ids[i], "a reply out of order or with another id");
  }
  return 0;
}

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
  const auto replies = fuzz::run_loop_and_check(input, expected, expected_ids,
                                                [&](tallowfen::ByteSource& source, platform::NativeHandle output) {
                                                  return tallowfen::run_message_loop(registry, source, output);
                                                });
  for (const auto& reply : replies) {
    FUZZ_CHECK(reply.contains("type") && reply["type"].is_string(), "a reply without a type");
  }
  return 0;
}

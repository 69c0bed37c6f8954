#pragma once
// The host's message loop: one front-end line at a time, parsed, handled and
// answered before the next line is read.

#include <vector>

#include "platform/os.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"

namespace tallowfen {

// The only writer of the host's output: one compact line, written whole.
// A failed write is logged and the message is lost.
void write_message(platform::NativeHandle output, const Json& message);

// The messages answering one front-end message, in writing order. Never
// fails: every failure becomes a reply.
std::vector<Json> handle_message(SkillRegistry& registry, Json message);

// Serves `input` until it ends (success) or cannot be read (its error).
Result<void> run_message_loop(SkillRegistry& registry, ByteSource& input, platform::NativeHandle output);
Result<void> run_message_loop(SkillRegistry& registry, platform::NativeHandle input, platform::NativeHandle output);

}  // namespace tallowfen

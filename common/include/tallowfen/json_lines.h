#pragma once
// The read side of every JSON link: one line at a time, trimmed of Unicode
// white space, blank lines skipped, the rest parsed as one JSON value each.
// Its users say only what they do with a message and with a bad line.

#include <functional>
#include <string>
#include <string_view>

#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"
#include "tallowfen/result.h"

namespace tallowfen {

// Takes each line that parsed, in input order.
using MessageHandler = std::function<void(Json message)>;
// Takes each line that is not one JSON value: the trimmed text and the
// parser's error ("{message} at line {L} column {C}"). The loop goes on after
// it.
using BadLineHandler = std::function<void(std::string_view text, std::string_view error)>;
// Takes every line as read, before trimming, blank ones included: for a peer
// that keeps a transcript of what it was sent.
using LineObserver = std::function<void(std::string_view line)>;

// Reads `reader` to its end: success at end of input, or the read error
// (bytes that are not UTF-8 are one) as soon as it happens. Lines that
// `reader` drops for their length are never seen here.
Result<void> read_json_lines(LineReader& reader, const MessageHandler& on_message, const BadLineHandler& on_bad_line,
                             const LineObserver& on_line = {});

}  // namespace tallowfen

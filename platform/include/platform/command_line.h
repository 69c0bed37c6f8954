#pragma once
// Command-line text for Windows children, kept free of OS calls so that its
// rules can be checked on every system: the standard argument quoting, the
// form a batch file's arguments take through cmd, and the texts cmd cannot
// carry into a batch file at all. All texts are UTF-8; the rules look only
// at ASCII bytes, which never occur inside a multi-byte character.

#include <string>
#include <string_view>

#include "tallowfen/result.h"

namespace platform {

// Appends `arg` so that the standard splitting of a command line gives it
// back unchanged: quoted when it is empty or holds blanks or quotes, with
// backslashes doubled only where a quote follows them.
void append_quoted_argument(std::string& line, std::string_view arg);

// Appends `arg` as one argument of a batch file started through
// `cmd /d /v:off /s /c ""FILE" "ARG" ..."`: always quoted, with the
// backslashes before the closing quote doubled, so that a program the batch
// file hands "%1" on to reads the argument as written. Call
// check_batch_text first.
void append_batch_argument(std::string& line, std::string_view arg);

// cmd expands % even inside quotes and has no way to carry a double quote,
// CR, LF or NUL inside one: such a text could become a second command, so it
// is refused with a message naming `what` ("the argument", "the path").
tallowfen::Result<void> check_batch_text(std::string_view text, std::string_view what);

}  // namespace platform

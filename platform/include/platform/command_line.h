#pragma once
// The text a Windows child is started with, kept free of OS calls so that
// its rules can be checked on every system: the standard argument quoting,
// the form a batch file's arguments take through cmd, the texts cmd cannot
// carry into a batch file at all, the search lists (PATH, PATHEXT) and the
// environment block. Command-line texts are UTF-8; their rules look only at
// ASCII bytes, which never occur inside a multi-byte character. All of it
// is pure: any thread may call any of it at any time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The command line for `argv`, the arguments apart by one blank, each
// quoted by append_quoted_argument. With `shell_text` the last argument is
// cmd's command text (`cmd /S /C "TEXT"`): it goes in between one pair of
// quotes and nothing else, as cmd strips exactly that pair and reads TEXT as
// typed at its prompt.
std::string join_command_line(const std::vector<std::string>& argv, bool shell_text);

// `"CMD" /d /v:off /s /c ""FILE" "ARG" ..."`: the batch file `file` run by
// the command interpreter `cmd` with argv[1] on as its arguments (argv[0],
// the name it was asked for by, is left out). /s makes cmd drop exactly the
// outer quotes, /d skips AutoRun commands, /v:off keeps ! literal. Fails as
// check_batch_text does, for the path first.
tallowfen::Result<std::string> batch_command_line(std::string_view cmd, std::string_view file,
                                                  const std::vector<std::string>& argv);

// The entries of a search list such as PATH or PATHEXT: split at ';', one
// pair of double quotes around an entry dropped, empty entries left out.
std::vector<std::string> split_search_list(std::string_view text);

// The extensions a bare program name is tried with, in order: PATHEXT's
// entries (`pathext`, none when the variable is unset), or the system's
// default list when it names none. ".EXE" is always among them, last when
// PATHEXT leaves it out: the system starts a program by a name without its
// ".exe" whatever PATHEXT says, and without it no bare name would be found.
std::vector<std::string> program_extensions(const std::optional<std::string>& pathext);

// Changes to an environment: a value sets the variable, none removes it.
using EnvironmentChanges = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

// The environment block for CreateProcess: the `inherited` entries
// ("NAME=value", as the OS lists them; a name such as "=C:" starts with '=')
// with `changes` applied. Names match whatever their case (std::towupper);
// a set variable takes the name as the change writes it. One entry per
// name, in the order of the upper-case names, each ended by NUL, and one
// NUL more at the end.
std::wstring environment_block(const std::vector<std::wstring>& inherited, const EnvironmentChanges& changes);

}  // namespace platform

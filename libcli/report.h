// How the command-line programs tell the user what went wrong, all in one way: one line on
// stderr starting with the program's name; under --json also one error document on stdout when
// the program printed no data, so a script that reads stdout always gets JSON; option errors
// worded and quoted alike; durations with the precision they were given.
//
// Threads: the reporting state is one per process, behind its own mutex; any thread may call
// anything here (the timeout watchdog reports from its own thread).
#pragma once

#include <getopt.h>

#include <chrono>
#include <string>

namespace binder_cli {

// Names the program in every line, and says whether errors also go out as JSON. Call once,
// first thing in main (before the options are read, with json false; again once they are).
void SetReporting(const char* program, bool json);

// "PROGRAM: message" on stderr, and `message` noted as why the program fails.
void ReportError(const std::string& message);
// Notes `message` as why the program fails, for a caller that writes the line itself.
void NoteError(const std::string& message);

// A data document on stdout (one line); from then on no error document is printed.
void PrintJson(const std::string& document);
// For data printed otherwise (a stream of JSON lines): from now on no error document either.
void DataPrinted();

// The exit code, after printing, under --json, {"error": MESSAGE, "exit_code": CODE} on
// stdout when `code` is not 0 and no data document was printed. MESSAGE is the first error
// noted ("" if none).
int Finish(int code);

// Seconds as a person reads them, to the millisecond they were given in: "10", "0.3", "0.05".
std::string FormatSeconds(std::chrono::milliseconds duration);

// The message for what getopt_long returned as ':' (a missing value) or '?' (anything else it
// could not take), in the one wording every program uses: "unknown option '--x'", "option '--x'
// needs a value", "option '--x' takes no value", "option '--s' is ambiguous (--socket,
// --service)". `seen` is the argument as written (with any "=value"), `optopt` getopt's.
std::string OptionError(int code, const std::string& seen, int optopt, const option* options);

// The registry name a user means by `name` for an interface `descriptor`: a name without a '/'
// is an instance of that interface ("default" is "<descriptor>/default"); any other name is
// taken whole.
std::string ServiceName(const char* descriptor, const std::string& name);

}  // namespace binder_cli

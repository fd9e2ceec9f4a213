// Command line of pttclient: --help and --version only; settings come from init.ini.
#pragma once
#include <cstdio>

enum class CommandLine { kRun, kHelp, kVersion, kRefuse };

// What the arguments ask for: none runs the client, any argument but a lone
// --help or --version is refused.
CommandLine ReadCommandLine(int argc, const char* const argv[]);

// Prints what `what` asks for and returns the exit status; -1 for kRun.
int AnswerCommandLine(CommandLine what, FILE* out, FILE* err);

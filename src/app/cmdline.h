// Command line of pttclient: --help, --version, --release-outputs and --check;
// settings come from init.ini.
#pragma once
#include <cstdio>

enum class CommandLine { kRun, kHelp, kVersion, kReleaseOutputs, kCheck, kRefuse };

// What the arguments ask for: none runs the client, any argument but a lone
// --help, --version, --release-outputs or --check is refused.
CommandLine ReadCommandLine(int argc, const char* const argv[]);

// Prints what `what` asks for and returns the exit status; -1 for kRun,
// kReleaseOutputs and kCheck, which main carries out.
int AnswerCommandLine(CommandLine what, FILE* out, FILE* err);

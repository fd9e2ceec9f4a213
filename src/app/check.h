// pttclient --check: reads init.ini and phonebook.txt as a start does and
// prints what it understood, with a warning line for every value that is
// surely not what was meant.
#pragma once

// Returns the exit status: 0 without warnings, 1 with. Nothing is sent and
// nothing plays.
int RunCheck();

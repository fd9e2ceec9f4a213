// Real-time scheduling for the audio threads, when the process may have it.
#pragma once

// SCHED_FIFO priority of the capture and playback threads: above every
// ordinary thread, below the kernel's interrupt threads (50).
constexpr int kAudioPriority = 10;

// Puts the calling thread under SCHED_FIFO at kAudioPriority, unless it runs
// real-time already (a service manager that gave it to the whole process).
// When the process may not have it, prints one line with `prefix` ("IN" or
// "OUT") and the thread runs on as before. True when the thread runs real-time.
bool AskRealTime(const char* prefix);

// The heaviest capture block and an 8 kHz receive frame, each computed three
// ways: filter_run per sample, filter_block a stretch at a time, and a plain
// loop doing only the multiply-adds of the same outputs.
#pragma once
#include <cstdint>

// Builds the test signals and sets up the filters; once, before any path.
void MakeDspSignals();

// 48 kHz stereo -> 8 kHz mu-law through filter_48000_8, filter_16000_4 and
// their scales; one 20 ms block per call, the filters running on.
void DspCaptureRun();
void DspCaptureBlock();
void DspCapturePlain();
// One 8 kHz frame doubled to 16 kHz through a slot filter and its scale.
void DspReceiveRun();
void DspReceiveBlock();
void DspReceivePlain();

// One received frame through OutWave and a mixer cycle, loss concealment off
// or on (the difference is what concealment adds per frame that arrived).
void DspMixPlain();
void DspMixConceal();
// A frame kept by the concealer and the loss after it concealed: the first
// concealed frame (with its pitch search), or all three of the limit.
void DspConcealFirst();
void DspConcealThree();

// One mixer cycle of `talkers` (1 .. 10) talkers, each with a frame stored
// by OutWave, and its stereo device block at `rate` (16000, 44100 or 48000).
void DspMixerCycle(int rate, int talkers);
// The device block alone, of a speech frame, at `rate` in 1 or 2 channels.
void DspDeviceBlock(int rate, int channels);

// Keeps the outputs alive for the optimiser.
const void* DspOutputs();

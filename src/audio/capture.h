// The capture-and-transmit thread and the per-block decisions it runs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/packet.h"
#include "shared/frame.h"

// One 20 ms block as it travels: the datagram header, then the sample area the
// device reads into. Every conversion rewrites the sample area in place from
// its start, so the datagram is sent from the header on.
struct CaptureBuffer {
  PacketHeader header;
  int16_t samples[kMaxBlockSamples];  // up to 960 frames of two channels
};
static_assert(offsetof(CaptureBuffer, samples) == kHeaderBytes);

// Frames per 20 ms read at `rate` [Hz]: 320, 882 or 960; 0 for any other rate.
int CaptureFrames(int rate);

// Largest magnitude over `count` samples; -32768 counts as 32768.
int BlockPeak(const int16_t* samples, int count);

// Voice-operated switch on one block of peak `peak` (only when VOX is on):
// prints the peak when VISIBLE_MAX is on, switches P_Prd on ("PRD") at
// IN_POROG or above and off ("PRM") once the peak has stayed below IN_POROG
// for more than VoxHang ms (0: at the first block below). After a time-out it
// keys nothing until that quiet time has released the request.
void RunVox(int peak);

// Transmit time-out after one block (`sent`: the block leaves): once the
// request has sent TransmitTimeout seconds of audio, P_Prd falls, "PRM" and
// the time-out line are printed and the request must be released
// (KeyReleaseNeeded, stored before P_Prd falls with release: EndByTimeout).
// Nothing happens with TransmitTimeout 0.
void RunTimeout(bool sent);

// Brings the loudest sample to full scale at most: lowers `gain` to
// 32767 / peak when it is above, then multiplies every sample by `gain`.
// A silent block stays as it is. A negative gain counts by its magnitude.
int16_t* Delim_ili_Compress(int16_t* samples, int count, double& gain);
// The same for a block whose peak is already known.
void CompressToPeak(int16_t* samples, int count, int peak, double& gain);

// Gain control on one block of peak `peak` (only when onUsilMic and P_Prd
// are on): maxMic climbs by 0.1 per block up to the target MicUsildouble,
// then the block is compressed with it.
void RunGainControl(int16_t* samples, int count, int peak);

// Whether a block may be sent now: P_Prd on, P_Prm and TicPause both 0.
bool TransmitAllowed();

// Turns one block of `rate` [Hz] and `channels` in `samples` into 320
// samples at 16 kHz from the start of the same area; returns 320, or 0 for a
// rate or channel count that has no conversion.
int ConvertTo16k(int16_t* samples, int rate, int channels);

// Encodes the 16 kHz frame at the start of `samples` in transmit format
// `format`, the payload written in place from the start of the area; returns
// the payload length in bytes, 0 for an unknown format.
int EncodeFrame(int16_t* samples, int format);

// The whole decision for one block read at `rate` and `channels`: VOX, gain
// control, the transmit gate, conversion, encoding, header and the time-out.
// Returns the length of the datagram to send from `buffer.header` on, or 0:
// send nothing.
int CaptureBlock(CaptureBuffer& buffer, int rate, int channels);

// Conversion, encoding and header of a block that may be sent; the datagram's
// length, 0 for a rate, channel count or format without conversion.
int BuildDatagram(CaptureBuffer& buffer, int rate, int channels);

// Puts the seven capture and transmit scales back to unity (tests only).
void ResetCaptureScales();
// Puts the hang and time-out counts and KeyReleaseNeeded back to start (tests only).
void ResetCaptureKeying();

// Thread entry: sets the capture device up, then reads, decides and sends
// one block per 20 ms until STOP; while the device is down nothing is sent
// and it is set up again with back-off. The argument is not used.
void* GetSound(void* arg);

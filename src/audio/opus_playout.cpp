// Play-out of the Opus format's cells: decoding at play time, so that a lost frame can take the
// FEC of the packet behind it and a late packet can still fill its cell.
#include "audio/opus_playout.h"

#include "audio/jitter.h"
#include "dsp/opuscodec.h"

// Keeps each slot's decoding state between mixer cycles. DecodeCell turns a queued cell into
// samples; when the ring runs dry, ConcealOpus fills in and raises owed, which SkipOwed pays back
// by dropping cells that arrive later. Both decoding paths write the same frame buffer, so a
// result lasts until the slot's next decode.
OpusPlayout playouts[kSlotCount];

namespace {

const uint8_t* CellBytes(const ChannelSlot& slot, int32_t r) {
  return reinterpret_cast<const uint8_t*>(slot.frames[r]);
}

}  // namespace

bool CellCoded(int k, int32_t r) {
  return cirbuf[k].packetBytes[r].load(std::memory_order_acquire) != 0;
}

int SkipOwed(int k, int queued) {
  OpusPlayout& p = playouts[k];
  ChannelSlot& slot = cirbuf[k];
  // With owed 3 and queued 2, both cells are dropped, 0 is returned and 1 stays owed for the next
  // arrival.
  while (p.owed > 0 && queued > 0) {
    slot.readIndex.store(NextRingIndex(slot.readIndex.load(std::memory_order_relaxed)),
                         std::memory_order_relaxed);
    --p.owed;
    --queued;
  }
  return queued;
}

int SkipLostHead(int k, int queued) {
  ChannelSlot& slot = cirbuf[k];
  const int32_t from = slot.readIndex.load(std::memory_order_relaxed);
  int32_t r = from;
  while (queued > 0 && slot.packetBytes[r].load(std::memory_order_acquire) == kCellLost) {
    r = NextRingIndex(r);
    --queued;
  }
  if (r != from) slot.readIndex.store(r, std::memory_order_relaxed);
  return queued;
}

bool ConcealOpus(int k) {
  OpusPlayout& p = playouts[k];
  p.filled = 0;
  if (p.coded == 0 || p.owed >= kOpusConcealFrames) return false;
  OpusDecodeFrame(k, nullptr, 0, p.frame);
  ++p.owed;
  p.filled = 1;
  return true;
}

void StopPlayout(int k) {
  playouts[k].owed = 0;
  playouts[k].filled = 0;
}

const Sample* DecodeCell(int k, int32_t r, int32_t w) {
  const ChannelSlot& slot = cirbuf[k];
  OpusPlayout& p = playouts[k];
  // Loaded once, since a late packet may fill a lost cell meanwhile; acquire makes its bytes
  // visible along with the count.
  const int32_t bytes = slot.packetBytes[r].load(std::memory_order_acquire);
  if (bytes > 0) {
    OpusDecodeFrame(k, CellBytes(slot, r), bytes, p.frame);
  } else {
    const int32_t next = NextRingIndex(r);
    // The cell at w is not published yet and may hold a count from an earlier lap, so it is
    // treated as empty.
    const int32_t nextBytes = next != w ? slot.packetBytes[next].load(std::memory_order_acquire) : 0;
    if (nextBytes > 0)
      OpusDecodeFec(k, CellBytes(slot, next), nextBytes, p.frame);
    else
      OpusDecodeFrame(k, nullptr, 0, p.frame);
  }
  p.coded = 1;
  p.level = FrameLevel(p.frame);
  return p.frame;
}

void ResetPlayout(int k) {
  OpusResetDecoder(k);
  playouts[k] = OpusPlayout{};
}

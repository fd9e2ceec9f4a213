// The channel slot table and its three operations.
#include "audio/slots.h"

#include <cstring>

#include "audio/sequence.h"
#include "dsp/coefficients.h"

ChannelSlot cirbuf[kSlotCount];

namespace {

int FindSlot(uint16_t sender) {
  for (int k = 0; k < kSlotCount; ++k) {
    // Acquire: a slot the mixer released has nothing of ours left in flight.
    if (cirbuf[k].active.load(std::memory_order_acquire) != 0 && cirbuf[k].sender == sender)
      return k;
  }
  return -1;
}

int FirstFreeSlot() {
  for (int k = 0; k < kSlotCount; ++k) {
    if (cirbuf[k].active.load(std::memory_order_acquire) == 0) return k;
  }
  return -1;
}

// The sender's slot, or a free one claimed with an empty ring; -1 when all hold others.
int FindOrClaim(uint16_t id) {
  const int found = FindSlot(id);
  if (found >= 0) return found;
  const int k = FirstFreeSlot();
  if (k < 0) return -1;
  ChannelSlot& fresh = cirbuf[k];
  fresh.sender = id;
  fresh.writeIndex.store(0, std::memory_order_relaxed);
  fresh.readIndex.store(0, std::memory_order_relaxed);
  fresh.playing.store(0, std::memory_order_relaxed);
  fresh.startThreshold.store(1, std::memory_order_relaxed);
  fresh.idleTicks = 0;  // as in Kto: the claim must outlive the next aging pass
  fresh.sequenced = 0;
  fresh.lossSeen = 0;
  // Last, with release: the mixer sees the reset ring once it sees the slot active.
  fresh.active.store(1, std::memory_order_release);
  return k;
}

int32_t RingBack(int32_t w, int32_t back) { return (w - back + kRingFrames) % kRingFrames; }

}  // namespace

void InitSlots() {
  for (ChannelSlot& slot : cirbuf) {
    filter_setup(slot.filter, 1, coef_fil_16000_4_1);
    // One frame in hand before a slot plays, also for a slot that only Kto
    // has claimed: with none, every packet later than the mixer's cycle
    // empties the ring, and the silence played while it refills adds to the
    // delay for the rest of the talk spurt.
    slot.startThreshold.store(1, std::memory_order_relaxed);
  }
}

int Kto(int sender) {
  const uint16_t id = static_cast<uint16_t>(sender);
  const int found = FindSlot(id);
  if (found >= 0) return found;
  const int k = FirstFreeSlot();
  if (k < 0) return -1;
  cirbuf[k].sender = id;
  // A fresh idle count: the released owner's count (above 10) would let the
  // next aging pass release the new claim before its first frame is played.
  cirbuf[k].idleTicks = 0;
  cirbuf[k].sequenced = 0;
  cirbuf[k].active.store(1, std::memory_order_release);
  return k;
}

int OutWave(int sender, const void* data, int length) {
  if (length < 0 || length > kFrameBytes) return 0;
  const int k = FindOrClaim(static_cast<uint16_t>(sender));
  if (k < 0) return 0;
  ChannelSlot& slot = cirbuf[k];
  const int32_t w = slot.writeIndex.load(std::memory_order_relaxed);
  // The ring is never checked for room: a sender 300 frames (6 s) ahead of
  // the mixer laps it and overwrites frames not yet played. That is the one
  // accepted race on the frames, since the mixer may be reading the cell.
  std::memcpy(slot.frames[w], data, static_cast<size_t>(length));
  slot.packetBytes[w].store(0, std::memory_order_relaxed);
  slot.sequenced = 0;
  // Release after the copy: the mixer's acquire load of writeIndex sees the frame.
  slot.writeIndex.store(NextRingIndex(w), std::memory_order_release);
  return length;
}

int OutPacket(int sender, uint16_t sequence, const uint8_t* packet, int bytes) {
  if (bytes < 1 || bytes > kFrameBytes) return -1;
  const int k = FindOrClaim(static_cast<uint16_t>(sender));
  if (k < 0) return -1;
  ChannelSlot& slot = cirbuf[k];
  int32_t w = slot.writeIndex.load(std::memory_order_relaxed);
  const Placement p = PlaceFrame(slot.sequenced != 0, slot.nextSequence, sequence, GetKolPack(k));
  if (p.place == Place::kDropped) return -1;
  if (p.place == Place::kLate) {
    const int32_t cell = RingBack(w, p.back);
    if (slot.packetBytes[cell].load(std::memory_order_relaxed) != kCellLost) return -1;  // a duplicate
    std::memcpy(slot.frames[cell], packet, static_cast<size_t>(bytes));
    // Release after the copy: the mixer reads the bytes only after it sees their count.
    slot.packetBytes[cell].store(bytes, std::memory_order_release);
    return 0;
  }
  for (int32_t i = 0; i < p.lost; ++i) {
    slot.packetBytes[w].store(kCellLost, std::memory_order_relaxed);
    w = NextRingIndex(w);
  }
  if (p.lost > 0) slot.lossSeen = 1;
  std::memcpy(slot.frames[w], packet, static_cast<size_t>(bytes));
  slot.packetBytes[w].store(bytes, std::memory_order_relaxed);
  slot.nextSequence = static_cast<uint16_t>(sequence + 1);
  slot.sequenced = 1;
  slot.writeIndex.store(NextRingIndex(w), std::memory_order_release);
  return p.lost + 1;
}

int SenderSlot(int sender) { return FindSlot(static_cast<uint16_t>(sender)); }

int GetKolPack(int slot) {
  const int32_t r = cirbuf[slot].readIndex.load(std::memory_order_relaxed);
  const int32_t w = cirbuf[slot].writeIndex.load(std::memory_order_acquire);
  // Both indices stay in 0 .. 299, so the ring-rule steps from r to w are (w - r) mod 300.
  return (w - r + kRingFrames) % kRingFrames;
}

void ResetSlots() {
  for (ChannelSlot& slot : cirbuf) {
    slot.sender = 0;
    slot.active.store(0, std::memory_order_relaxed);
    slot.idleTicks = 0;
    slot.playing.store(0, std::memory_order_relaxed);
    slot.writeIndex.store(0, std::memory_order_relaxed);
    slot.readIndex.store(0, std::memory_order_relaxed);
    slot.startThreshold.store(0, std::memory_order_relaxed);
    std::memset(slot.frames, 0, sizeof slot.frames);
    for (auto& bytes : slot.packetBytes) bytes.store(0, std::memory_order_relaxed);
    slot.nextSequence = 0;
    slot.sequenced = 0;
    slot.lossSeen = 0;
  }
  InitSlots();
}

// Impaired voice: each listener's copy is lost, sent at once, or held back in a
// queue of fixed size (a binary heap on the due time) that the event loop
// empties as the copies fall due. A full queue sends the copy at once.
#include <cstring>

#include "core/members.h"

namespace {

// Held copies live in the slots of s.held and are passed around by slot number: a slot is taken
// from the spare stack, sits in the heap until its due time, then goes back to spare.
// RelayImpairVoice decides per listener; RelayImpairRelease later sends what has fallen due, and
// RelayImpairWaitMs tells how long until then. A copy held for reordering is also noted in
// s.waiting for its link, so the link's next datagram can send it early. RelayImpairInit must run
// first, once state.members has its size.
int32_t& At(ImpairState& s, int i) { return s.heap[static_cast<size_t>(i)]; }

// Whether heap place i is due before place j.
bool Earlier(ImpairState& s, int i, int j) {
  const ImpairHeld& x = s.held[static_cast<size_t>(At(s, i))];
  const ImpairHeld& y = s.held[static_cast<size_t>(At(s, j))];
  // Equal due times fall back to the order of holding, so copies due in the same millisecond leave
  // first in, first out.
  return x.dueMs != y.dueMs ? x.dueMs < y.dueMs : x.order < y.order;
}

void Swap(ImpairState& s, int i, int j) {
  const int32_t t = At(s, i);
  At(s, i) = At(s, j);
  At(s, j) = t;
}

void Push(ImpairState& s, int32_t entry) {
  int i = s.heapSize++;
  At(s, i) = entry;
  // The new entry climbs while it is due before its parent: from place 4 it is compared with place
  // 1, then with place 0.
  for (; i > 0 && Earlier(s, i, (i - 1) / 2); i = (i - 1) / 2) Swap(s, i, (i - 1) / 2);
}

// Needs a heap that is not empty. The last entry moves to the root and sinks below whichever child
// is due earlier.
int32_t Pop(ImpairState& s) {
  const int32_t top = At(s, 0);
  At(s, 0) = At(s, --s.heapSize);
  for (int i = 0;;) {
    const int left = 2 * i + 1, right = left + 1;
    int least = i;
    if (left < s.heapSize && Earlier(s, left, least)) least = left;
    if (right < s.heapSize && Earlier(s, right, least)) least = right;
    if (least == i) break;
    Swap(s, i, least);
    i = least;
  }
  return top;
}

// Sends `copies` copies; returns the number that went out.
int SendCopies(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
               const uint8_t* data, int length, int copies) {
  int sent = 0;
  for (int c = 0; c < copies; ++c) {
    // A failed send is counted and the remaining copies are still tried.
    if (state.send(state.sendContext, channel, local, address, port, data, length))
      ++sent;
    else
      ++state.counters.sendErrors;
  }
  return sent;
}

void SendHeld(RelayState& state, ImpairHeld& h) {
  state.counters.relayed += static_cast<uint64_t>(
      SendCopies(state, h.channel, h.local, h.address, h.port, h.data, h.length, h.copies));
  // Zero copies marks the slot as sent. A slot sent early stays in the heap until its due time,
  // when Pop brings it out with nothing left to send, so no entry is ever removed from the middle.
  h.copies = 0;
}

// A copy held for the link's next datagram goes out right after that datagram.
void SendWaiting(RelayState& state, int link) {
  ImpairState& s = state.impair;
  const int32_t entry = s.waiting[static_cast<size_t>(link)];
  if (entry < 0) return;
  s.waiting[static_cast<size_t>(link)] = -1;
  SendHeld(state, s.held[static_cast<size_t>(entry)]);
}

// Holds a copy back; false when the queue is full.
bool Hold(RelayState& state, const RelayMember& m, int link, int channel, const uint8_t* out,
          int length, const ImpairDecision& d, int64_t nowMs) {
  ImpairState& s = state.impair;
  if (s.spareCount == 0) return false;
  // Every slot in the heap is absent from spare, so a spare slot also guarantees a free heap place
  // for Push.
  const int32_t entry = s.spare[static_cast<size_t>(--s.spareCount)];
  ImpairHeld& h = s.held[static_cast<size_t>(entry)];
  // A reordered copy gets a due time too, so it still goes out if no datagram follows on its link.
  h.dueMs = nowMs + (d.reorder ? kReorderHoldMs : d.delayMs);
  h.order = s.order++;
  h.local = m.local;
  h.address = m.address;
  h.port = m.port;
  h.channel = static_cast<int16_t>(channel);
  h.link = link;
  h.length = static_cast<int16_t>(length);
  h.copies = static_cast<int8_t>(d.copies);
  h.afterNext = d.reorder;
  memcpy(h.data, out, static_cast<size_t>(length));
  if (d.reorder) s.waiting[static_cast<size_t>(link)] = entry;
  Push(s, entry);
  return true;
}

// One listener's copy; returns the number sent at once.
int ImpairCopy(RelayState& state, int link, int channel, const uint8_t* out, int length,
               int64_t nowMs) {
  ImpairState& s = state.impair;
  const RelayMember& m = state.members[static_cast<size_t>(link)];
  ImpairDecision d = ImpairDecide(state.config.impair, s.links[static_cast<size_t>(link)]);
  if (d.lost) {
    ++s.counters.lost;
    return 0;
  }
  if (d.copies > 1) ++s.counters.duplicated;
  // One copy at most waits per link. With one already waiting, this copy is delayed if delayMs
  // says so, else sent at once, which releases the waiting one.
  d.reorder = d.reorder && s.waiting[static_cast<size_t>(link)] < 0;
  if (d.reorder || d.delayMs > 0) {
    if (Hold(state, m, link, channel, out, length, d, nowMs)) {
      ++(d.reorder ? s.counters.reordered : s.counters.delayed);
      return 0;
    }
    ++s.counters.overflow;
  }
  // Also reached when Hold found no spare slot.
  const int sent = SendCopies(state, channel, m.local, m.address, m.port, out, length, d.copies);
  SendWaiting(state, link);
  return sent;
}

}  // namespace

void RelayImpairInit(RelayState& state) {
  ImpairState& s = state.impair;
  s.on = ImpairEnabled(state.config.impair);
  s.heapSize = s.spareCount = 0;
  s.order = 0;
  s.counters = ImpairCounters{};
  if (!s.on) return;
  const size_t links = state.members.size();
  s.links.resize(links);
  for (size_t i = 0; i < links; ++i)
    s.links[i] = ImpairLinkFor(state.config.impair.seed, static_cast<int>(i));
  s.waiting.assign(links, -1);
  s.held.resize(kImpairQueue);
  s.heap.assign(kImpairQueue, -1);
  s.spare.resize(kImpairQueue);
  // Filled downwards so that slot 0 is on top of the stack and taken first.
  for (int i = 0; i < kImpairQueue; ++i) s.spare[static_cast<size_t>(i)] = kImpairQueue - 1 - i;
  s.spareCount = kImpairQueue;
}

int RelayImpairVoice(RelayState& state, int channel, const uint8_t* out, int length, int skip,
                     int group, int64_t nowMs) {
  int sent = 0;
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    // Held copies are not in this sum; SendHeld adds them to the relayed counter when they go out.
    if (i != skip && m.group == group) sent += ImpairCopy(state, i, channel, out, length, nowMs);
    i = m.next;
  }
  return sent;
}

void RelayImpairRelease(RelayState& state, int64_t nowMs) {
  ImpairState& s = state.impair;
  while (s.heapSize > 0 && s.held[static_cast<size_t>(s.heap[0])].dueMs <= nowMs) {
    const int32_t entry = Pop(s);
    ImpairHeld& h = s.held[static_cast<size_t>(entry)];
    // The slot may have been sent early and another copy may be waiting on the link since; the
    // comparison keeps that newer one in place.
    if (h.afterNext && s.waiting[static_cast<size_t>(h.link)] == entry)
      s.waiting[static_cast<size_t>(h.link)] = -1;
    // Read before SendHeld clears copies. A delayed copy counts as the link's next datagram, so it
    // releases the waiting one; a reordered copy that ran out of time does not.
    const bool released = h.copies > 0 && !h.afterNext;
    SendHeld(state, h);
    if (released) SendWaiting(state, h.link);
    s.spare[static_cast<size_t>(s.spareCount++)] = entry;
  }
}

int RelayImpairWaitMs(const RelayState& state, int64_t nowMs) {
  const ImpairState& s = state.impair;
  if (s.heapSize == 0) return -1;
  // Due at 1040 and asked at 1025 gives 15; an overdue head gives 0, and -1 means nothing is held.
  // The head may be a slot already sent, whose wake-up only frees it.
  const int64_t wait = s.held[static_cast<size_t>(s.heap[0])].dueMs - nowMs;
  return wait > 0 ? static_cast<int>(wait) : 0;
}

// Storage of the run-state flags.
#include "shared/runstate.h"

// Defines the flags at zero and lets tests set all four back.
std::atomic<int32_t> STOP{0};
std::atomic<int32_t> P_Prd{0};
std::atomic<int32_t> P_Prm{0};
std::atomic<int32_t> TicPause{0};

void ResetRunState() {
  Set(STOP, 0);
  Set(P_Prd, 0);
  Set(P_Prm, 0);
  Set(TicPause, 0);
}

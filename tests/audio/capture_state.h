// The capture thread's filters and scales as at program start, for the capture tests.
#pragma once
#include "audio/capture.h"
#include "config/settings.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "shared/runstate.h"

inline void FreshCaptureState() {
  ResetSettings();
  ResetRunState();
  filter_setup(filter_48000_5, 3, coef_fil_48000_5);
  filter_setup(filter_48000_8, 3, coef_fil_48000_8);
  filter_setup(filter_16000_4, 2, coef_fil_16000_4);
  ResetCaptureScales();
  ResetCaptureKeying();
}

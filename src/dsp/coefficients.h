// The coefficient sets of the filter bank: 64 taps each, symmetric.
#pragma once

constexpr int kCoefficientCount = 64;

extern const float coef_fil_48000_5[kCoefficientCount];   // 48 kHz, low-pass 5 kHz
extern const float coef_fil_48000_8[kCoefficientCount];   // 48 kHz, low-pass 8 kHz
extern const float coef_fil_44100_5[kCoefficientCount];   // 44.1 kHz, low-pass 5 kHz
extern const float coef_fil_16000_4[kCoefficientCount];   // 16 kHz, low-pass 4 kHz
extern const float coef_fil_16000_4_1[kCoefficientCount]; // the same values as coef_fil_16000_4
extern const float coef_fil_16000_34[kCoefficientCount];  // 16 kHz, band-pass 300-3400 Hz
extern const float coef_fil_16000_27[kCoefficientCount];  // 16 kHz, band-pass 300-2700 Hz
extern const float coef_fil_16000_24[kCoefficientCount];  // 16 kHz, band-pass 300-2400 Hz

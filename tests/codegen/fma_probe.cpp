// Multiply-adds that a compiler fuses when it may contract: the filter step's
// sum of products in single precision and a gain with an offset in double.
float probe_mac(const float* p, const float* q, unsigned n) {
  float sum = 0.0f;
  for (unsigned k = 0; k < n; ++k) sum += p[k] * q[k];
  return sum;
}

double probe_gain(double x, double gain, double offset) { return x * gain + offset; }

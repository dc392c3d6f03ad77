#pragma once
// The Ideogram 4 sigma list: logit-normal spacing whose centre moves with the image area.
#include <cstdint>
#include <vector>

namespace ideogram4::Ideogram4Schedule {

// steps + 1 sigmas from 1 - 1/(1 + e^9) down to exactly 0; steps >= 1.
std::vector<float> sigmas(int64_t steps, int64_t width, int64_t height, double mu, double std);

// The standard normal quantile (Wichura's AS 241, PPND16): -inf at p <= 0, +inf at p >= 1.
double ndtri(double p);

}  // namespace ideogram4::Ideogram4Schedule

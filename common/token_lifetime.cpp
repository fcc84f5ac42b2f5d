#include "common/token_lifetime.hpp"

#include <algorithm>
#include <cmath>

namespace ovra::token_lifetime {

std::chrono::seconds bounded(std::chrono::seconds stated) { return std::clamp(stated, kMin, kMax); }

std::chrono::seconds stated(const Json* value) {
  if (value == nullptr || !value->is_number()) return kDefault;
  // Compared as a double first: converting a huge or negative unsigned value
  // straight to an integer would wrap or overflow.
  const double s = value->get<double>();
  if (std::isnan(s) || s < static_cast<double>(kMin.count())) return kMin;
  if (s > static_cast<double>(kMax.count())) return kMax;
  return std::chrono::seconds(static_cast<long long>(s));
}

}  // namespace ovra::token_lifetime

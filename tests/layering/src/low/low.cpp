// Reaches up to the layer that links it: refused.
#include "low/low.hpp"
#include "high/high.hpp"

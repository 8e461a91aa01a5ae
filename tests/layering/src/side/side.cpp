// Reaches sideways to `high`, which it does not link: refused. The rest is allowed
// or not a layer.
#include <vector>

#include "high/high.hpp"
#include "low/low.hpp"
#include "side.hpp"

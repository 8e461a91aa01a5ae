// Links `low`: its include is allowed.
#pragma once

#include "low/low.hpp"

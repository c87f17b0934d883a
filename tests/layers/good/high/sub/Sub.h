#pragma once

// A subfolder that is no layer of its own belongs to its folder.
#include "high/High.h"

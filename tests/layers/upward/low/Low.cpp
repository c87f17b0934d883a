#include "low/Low.h"

  #  include "low/engine/Engine.h" // a layer of its own, above its folder

#pragma once

#include "low/engine/Engine.h"

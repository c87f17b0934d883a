#include "high/High.h"

#include "low/Low.h"
#include "high/sub/Sub.h"
#include <vector>
